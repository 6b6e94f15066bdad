// Seeds of the pipeline fuzzer: front-end pipeline definitions in text and
// wire format.
#include "fuzz/fuzz_support.h"
#include "google/protobuf/text_format.h"
#include "speech/vesko3/pipeline/pipeline.pb.h"

namespace {

// The shipped example pipelines and a few more stream families.
constexpr const char* kPipelines[][2] = {
    {"endpointer", R"(
stream { name: "input" classname: "AudioDecoderStream" }
stream { name: "framer" classname: "Framer" }
stream { name: "energy" classname: "Energy" params { [vesko.EnergyParams.id] {} } }
stream { name: "endpointer" classname: "EndpointerStream"
  params { [vesko.EndpointerParams.id] { ep_decision_threshold: 1.0 } } }
stream { name: "endpointer_events" classname: "EndpointerEventStream" }
connect { from: "input" to: "framer" }
connect { from: "framer" to: "energy" }
connect { from: "energy" to: "endpointer" }
connect { from: "endpointer" to: "endpointer_events" }
)"},
    {"mfcc", R"(
stream { name: "input" classname: "AudioDecoderStream" }
stream { name: "mfcc" classname: "Mfcc"
  params {
    [vesko.FramerParams.id] { frame_size_ms: 25 frame_step_ms: 10 }
    [vesko.WindowParams.id] { window_size_ms: 25 }
    [vesko.FftParams.id] { input_length_ms: 25 }
    [vesko.FilterBankParams.id] { channel_count: 20 lower_band_limit: 125 upper_band_limit: 3800 }
    [vesko.CepstrumParams.id] { channel_count: 20 coeff_count: 13 }
  } }
connect { from: "input" to: "mfcc" }
thread { stream: "mfcc" }
)"},
    {"plp", R"(
stream { name: "input" classname: "AudioDecoderStream" }
stream { name: "framer" classname: "Framer" }
stream { name: "window" classname: "Window" }
stream { name: "fft" classname: "Fft" }
stream { name: "plp" classname: "Plp" }
stream { name: "cepstrum" classname: "PlpCepstrum" }
stream { name: "delta" classname: "Delta" }
stream { name: "stack" classname: "FrameStacker" }
stream { name: "norm" classname: "OnlineNorm" }
connect { from: "input" to: "framer" }
connect { from: "framer" to: "window" }
connect { from: "window" to: "fft" }
connect { from: "fft" to: "plp" }
connect { from: "plp" to: "cepstrum" }
connect { from: "cepstrum" to: "delta" }
connect { from: "delta" to: "stack" }
connect { from: "stack" to: "norm" }
thread { stream: "norm" }
)"},
    {"resources", R"(
resource { name: "p" classname: "Params" params { [vesko.EnergyParams.id] {} } }
stream { name: "input" classname: "AudioDecoderStream" }
stream { name: "framer" classname: "Framer" }
stream { name: "energy" classname: "Energy" params_ref: "p" }
stream { name: "segmenter" classname: "SegmenterStream" }
connect { from: "input" to: "framer" }
connect { from: "framer" to: "energy" }
connect { from: "energy" to: "segmenter" }
)"},
};

}  // namespace

// Gives a text and a wire seed for each row, eight in all for the four pipelines. The order
// follows the table, with the text form of a row directly before its wire form.
std::vector<fuzz::Seed> fuzz::Seeds() {
  std::vector<Seed> seeds;
  // Each row is a pair of C strings, bound here as the seed name and the pipeline text.
  for (const auto& [name, text] : kPipelines) {
    vesko::PipelineDef def;
    // Checks the row before it becomes a seed. The bracketed names, such as vesko.EnergyParams.id,
    // are resolved through the descriptors linked into the program, so a row parses only if the
    // .proto files of its parameters are linked too.
    Require(google::protobuf::TextFormat::ParseFromString(text, &def));
    // The text goes in as written, not printed back from def, so the seed keeps the layout and
    // field order of the table.
    seeds.emplace_back(std::string(name) + ".txt", text);
    // The wire form can only come from def, which is why the parse has to succeed first: after a
    // failed parse, def could be empty or partly filled, and the seed would no longer match its
    // text.
    seeds.emplace_back(std::string(name) + ".bin", def.SerializeAsString());
  }
  return seeds;
}
