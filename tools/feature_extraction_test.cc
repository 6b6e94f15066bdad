#include "tools/feature_extraction.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "tools/wav_file.h"

namespace vesko {
namespace {

constexpr char kChain[] = R"(
stream { name: "input" classname: "AudioDecoderStream" }
stream { name: "framer" classname: "Framer" }
stream { name: "window" classname: "Window" params { [vesko.WindowParams.id] {} } }
stream { name: "fft" classname: "Fft" params { [vesko.FftParams.id] {} } }
stream {
  name: "bank" classname: "FilterBank"
  params { [vesko.FftParams.id] {} [vesko.FilterBankParams.id] {} }
}
connect { from: "input" to: "framer" }
connect { from: "framer" to: "window" }
connect { from: "window" to: "fft" }
connect { from: "fft" to: "bank" }
)";

struct Captured {
  int32_t index;
  int64_t timestamp;
  std::vector<float> values;
};

// Streaming the file gives the frames that the file read whole gives, for
// mono and stereo audio and chunks that split sample frames.
TEST(RunFrontendTest, StreamedFileGivesTheFramesOfTheWholeFile) {
  PipelineDef def;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(kChain, &def));
  const std::string path = ::testing::TempDir() + "/feature_extraction_test.wav";
  for (int32_t channels : {1, 2}) {
    for (int32_t chunk_bytes : {0, 1001}) {
      SCOPED_TRACE(channels * 10000 + chunk_bytes);
      std::vector<int16_t> samples;
      for (int i = 0; i < 8000 * channels; ++i) {
        samples.push_back(static_cast<int16_t>((i * 7919) % 20000 - 10000));
      }
      {
        std::ofstream out(path, std::ios::binary);
        out << MakeWav(samples, channels, 16000);
      }
      FrontendRun run;
      run.def = &def;
      run.chunk_bytes = chunk_bytes;
      std::vector<Captured> whole, streamed;
      const auto sink_into = [](std::vector<Captured>* frames) {
        return [frames](const Frame& frame) {
          frames->push_back({frame.index, frame.timestamp, frame.channels[0]});
          return Res();
        };
      };
      WavAudio audio;
      ASSERT_TRUE(ReadWavFile(path, &audio).ok());
      ASSERT_TRUE(RunFrontend(run, audio, sink_into(&whole)).ok());
      WavFileReader reader;
      ASSERT_TRUE(reader.Open(path).ok());
      ASSERT_TRUE(RunFrontend(run, &reader, sink_into(&streamed)).ok());
      ASSERT_EQ(whole.size(), 48u);
      ASSERT_EQ(streamed.size(), whole.size());
      for (size_t i = 0; i < whole.size(); ++i) {
        EXPECT_EQ(streamed[i].index, whole[i].index);
        EXPECT_EQ(streamed[i].timestamp, whole[i].timestamp);
        EXPECT_EQ(streamed[i].values, whole[i].values);
      }
    }
  }
  std::remove(path.c_str());
}

}  // namespace
}  // namespace vesko
