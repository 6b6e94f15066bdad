// Mfcc -> scorer / posterior -> endpointer over a rendered recording of
// silence, a tone and silence again. The two-state model (state 0 silence,
// state 1 tone) is estimated from the front end's own features of the two
// parts.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/acoustic_model/posterior_stream.h"
#include "speech/vesko3/acoustic_model/scorer_stream.h"
#include "speech/vesko3/acoustic_model/testing/model_writers.h"
#include "speech/vesko3/api/recognizer_session_params.pb.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/frontend/base/stream_test_util.h"
#include "speech/vesko3/frontend/endpointer_params.pb.h"
#include "speech/vesko3/frontend/endpointer_stream.h"
#include "speech/vesko3/frontend/mfcc.h"
#include "speech/vesko3/resource/acoustic_model_params.pb.h"
#include "speech/vesko3/resource/resource.pb.h"

namespace vesko {
namespace {

using testing_util::End;
using testing_util::ScriptedStream;
using testing_util::Start;

constexpr int kRate = 16000;
constexpr int kFramePeriodMs = 10;
// Silence [0, 600) ms, a 1 kHz tone [600, 1600) ms, silence [1600, 2200) ms.
constexpr int kToneStartMs = 600;
constexpr int kToneEndMs = 1600;
constexpr int kTotalMs = 2200;

// A mono 16-bit PCM WAV file of the recording; the silence is faint noise.
std::string RenderWav() {
  std::vector<int16_t> samples;
  uint32_t noise = 12345;
  for (int i = 0; i < kRate * kTotalMs / 1000; ++i) {
    noise = noise * 1664525u + 1013904223u;
    double x = (static_cast<int>(noise >> 24) - 128) / 4.0;
    const int ms = i * 1000 / kRate;
    if (ms >= kToneStartMs && ms < kToneEndMs) {
      x += 8000.0 * std::sin(2.0 * M_PI * 1000.0 * i / kRate);
    }
    samples.push_back(static_cast<int16_t>(std::lround(x)));
  }
  std::string wav;
  auto put32 = [&wav](uint32_t v) { wav.append(reinterpret_cast<const char*>(&v), 4); };
  auto put16 = [&wav](uint16_t v) { wav.append(reinterpret_cast<const char*>(&v), 2); };
  const uint32_t data_bytes = static_cast<uint32_t>(samples.size() * 2);
  wav += "RIFF";
  put32(36 + data_bytes);
  wav += "WAVEfmt ";
  put32(16);
  put16(1);  // PCM
  put16(1);  // mono
  put32(kRate);
  put32(kRate * 2);
  put16(2);
  put16(16);
  wav += "data";
  put32(data_bytes);
  wav.append(reinterpret_cast<const char*>(samples.data()), data_bytes);
  return wav;
}

// The samples of the WAV file's data chunk, as the audio decoder hands
// them on: float sample values in chunks of 320.
std::vector<ObjectPtr> WavToChunks(const std::string& wav) {
  EXPECT_EQ(wav.compare(0, 4, "RIFF"), 0);
  EXPECT_EQ(wav.compare(36, 4, "data"), 0);
  uint32_t bytes = 0;
  std::memcpy(&bytes, wav.data() + 40, 4);
  const size_t n = bytes / 2;
  std::vector<ObjectPtr> out = {Start()};
  std::vector<float> chunk;
  for (size_t i = 0; i < n; ++i) {
    int16_t s = 0;
    std::memcpy(&s, wav.data() + 44 + 2 * i, 2);
    chunk.push_back(s);
    if (chunk.size() == 320 || i + 1 == n) {
      out.push_back(std::make_shared<Vector<float>>(chunk));
      chunk.clear();
    }
  }
  out.push_back(End());
  return out;
}

Params FrontendParams() {
  Params params;
  params.MutableExtension(RecognizerSessionParams::id)->set_sample_rate(kRate);
  return params;
}

std::vector<ObjectPtr> ReadAll(InputStream* stream) {
  std::vector<ObjectPtr> out;
  ObjectPtr object;
  Res res;
  while ((res = stream->Read(&object)).ok()) out.push_back(object);
  EXPECT_EQ(res.code(), END_OF_STREAM) << res.ToString();
  return out;
}

std::shared_ptr<Mfcc> MakeFrontend(const std::string& wav) {
  auto mfcc = std::make_shared<Mfcc>();
  mfcc->set_name("mfcc");
  EXPECT_TRUE(mfcc->Init(FrontendParams()).ok());
  EXPECT_TRUE(mfcc->Connect(std::make_shared<ScriptedStream>(WavToChunks(wav))).ok());
  return mfcc;
}

// Frame time in ms of a frame.
int64_t Ms(const Frame& frame) { return frame.timestamp / 1000000; }

// One diagonal Gaussian per state from the frames of each part, kept 100 ms
// away from the part's edges.
testing::FloatTableDesc EstimateModel(const std::vector<ObjectPtr>& features) {
  std::vector<std::vector<const Frame*>> parts(2);
  for (const ObjectPtr& object : features) {
    const auto* frame = dynamic_cast<const Frame*>(object.get());
    if (frame == nullptr) continue;
    const int64_t ms = Ms(*frame);
    if (ms >= kToneStartMs + 100 && ms < kToneEndMs - 100) {
      parts[1].push_back(frame);
    } else if (ms < kToneStartMs - 100 || (ms >= kToneEndMs + 100 && ms < kTotalMs - 100)) {
      parts[0].push_back(frame);
    }
  }
  const int dim = parts[0].front()->Dimension();
  std::vector<std::vector<testing::FloatComponent>> states;
  for (const auto& part : parts) {
    EXPECT_GT(part.size(), 20u);
    testing::FloatComponent c{0.0f, 0.0f, std::vector<float>(dim), std::vector<float>(dim)};
    for (int d = 0; d < dim; ++d) {
      double sum = 0, sum2 = 0;
      for (const Frame* f : part) {
        sum += f->channels[0][d];
        sum2 += f->channels[0][d] * f->channels[0][d];
      }
      const double mean = sum / part.size();
      const double var = std::max(sum2 / part.size() - mean * mean, 1e-3);
      c.means[d] = static_cast<float>(mean);
      c.precisions[d] = static_cast<float>(1.0 / var);
      c.gauss_const += static_cast<float>(0.5 * std::log(2 * M_PI * var));
    }
    states.push_back({c});
  }
  return testing::FloatTable(dim, states);
}

TEST(ScoringPipelineTest, SpeechDecisionFollowsTheTone) {
  const std::string wav = RenderWav();
  const std::vector<ObjectPtr> features = ReadAll(MakeFrontend(wav).get());

  const std::string dir = ::testing::TempDir() + "/scoring_pipeline_test";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  testing::WriteFile(dir + "/model.bin",
                     testing::FloatModelContainer(EstimateModel(features)).Serialize());
  ResourceManager manager;
  ResourceDef def;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      "name: 'am' classname: 'FloatAcousticModel' params { "
      "[vesko.AcousticModelParams.id] { filename: 'model.bin' } }",
      &def));
  ASSERT_TRUE(ResourceManager::BuildResource(def, {dir}, &manager).ok());

  // Costs of the scorer stream, frame by frame.
  Params scorer_params;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      "[vesko.ScorerParams.id] { acoustic_model_ref: 'am' num_batch_frames: 7 }",
      &scorer_params));
  auto scorer = std::make_shared<FloatScorerStream>();
  scorer->set_name("scorer");
  scorer->SetResourceManager(&manager);
  ASSERT_TRUE(scorer->Init(scorer_params).ok());
  ASSERT_TRUE(scorer->Connect(MakeFrontend(wav)).ok());
  std::vector<std::vector<float>> costs;
  for (const ObjectPtr& object : ReadAll(scorer.get())) {
    if (auto* frame = dynamic_cast<const Frame*>(object.get())) {
      costs.push_back(frame->channels[0]);
    }
  }

  // Mfcc -> posterior of the tone state -> endpointer.
  auto posterior = std::make_shared<PosteriorStream>();
  posterior->set_name("posterior");
  posterior->SetResourceManager(&manager);
  ASSERT_TRUE(posterior->Init(scorer_params).ok());
  ASSERT_TRUE(posterior->Connect(MakeFrontend(wav)).ok());
  auto endpointer = std::make_shared<EndpointerStream>();
  endpointer->set_name("endpointer");
  Params ep;
  ep.MutableExtension(EndpointerParams::id)->set_posterior_dimension(1);
  // No margin: decisions are not moved before the onset or after the offset.
  ep.MutableExtension(EndpointerParams::id)->set_endpoint_margin(0);
  ASSERT_TRUE(endpointer->Init(ep).ok());
  ASSERT_TRUE(endpointer->Connect(posterior).ok());
  std::vector<int64_t> on_ms, off_ms;
  float last = 0.0f;
  int frames = 0;
  for (const ObjectPtr& object : ReadAll(endpointer.get())) {
    const auto* frame = dynamic_cast<const Frame*>(object.get());
    if (frame == nullptr) continue;
    float decision = 0.0f;
    ASSERT_TRUE(GetEndpointerDecision(*frame, &decision).ok());
    if (decision != last) (decision == 1.0f ? on_ms : off_ms).push_back(Ms(*frame));
    last = decision;
    ++frames;
  }
  // Every feature frame was scored and decided.
  int feature_frames = 0;
  for (const ObjectPtr& object : features) {
    feature_frames += dynamic_cast<const Frame*>(object.get()) != nullptr;
  }
  EXPECT_EQ(static_cast<int>(costs.size()), feature_frames);
  EXPECT_EQ(frames, feature_frames);
  // The tone state wins inside the tone and loses outside it.
  ASSERT_GT(costs.size(), static_cast<size_t>(200));
  EXPECT_LT(costs[110][1], costs[110][0]);
  EXPECT_LT(costs[30][0], costs[30][1]);
  EXPECT_LT(costs[190][0], costs[190][1]);
  // One speech segment: on inside the tone, off after it.
  ASSERT_EQ(on_ms.size(), 1u);
  ASSERT_EQ(off_ms.size(), 1u);
  EXPECT_GE(on_ms[0], kToneStartMs);
  EXPECT_LT(on_ms[0], kToneStartMs + 200);
  EXPECT_GE(off_ms[0], kToneEndMs);
  EXPECT_LT(off_ms[0], kToneEndMs + 300);
}

}  // namespace
}  // namespace vesko
