// Feeds arbitrary bytes to the pipeline-definition readers as the engine
// meets them (a text-format file, and the same bytes in wire format), then
// builds what parses the way a recognizer session does: the shared
// resources, then the session's streams, each initialised with its
// parameters, their connections and threads. No audio flows.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz/fuzz_support.h"
#include "speech/vesko3/api/recognizer_session_params.pb.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/core/proto_file_utils.h"
#include "speech/vesko3/logs/logger.h"
#include "speech/vesko3/pipeline/pipeline.h"
#include "speech/vesko3/pipeline/pipeline.pb.h"
#include "speech/vesko3/pipeline/pipeline_builder.h"

namespace {

void BuildPipeline(const vesko::PipelineDef& def) {
  vesko::Params params;
  auto* session = params.MutableExtension(vesko::RecognizerSessionParams::id);
  session->set_type(vesko::RecognizerSessionParams::LINEAR16);
  session->set_sample_rate(16000.0f);
  session->set_channel_count(1);
  vesko::ResourceManager* raw_manager = nullptr;
  if (vesko::PipelineBuilder::LoadResources(def, {fuzz::TempDir()}, &raw_manager).IsError()) {
    fuzz::Require(raw_manager == nullptr);
    return;
  }
  std::unique_ptr<vesko::ResourceManager> shared(raw_manager);
  // The pipeline goes before the shared manager it refers to.
  vesko::Pipeline pipeline;
  auto logger = std::make_shared<vesko::Logger>(vesko::Logger::kDefaultByteLimit);
  vesko::PipelineBuilder::Build(&pipeline, def, params, shared.get(), logger);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz::WriteInput("input.pipeline", data, size);
  vesko::PipelineDef text;
  if (!vesko::ReadTextProto(path, &text).IsError()) BuildPipeline(text);
  vesko::PipelineDef wire;
  if (!vesko::ReadBinaryProto(path, &wire).IsError()) BuildPipeline(wire);
  return 0;
}
