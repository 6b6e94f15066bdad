/*
 * Checks the front-end runner and the choice of its output stream inside the test process. The
 * first test writes a WAV file and runs one pipeline definition over it twice, from audio held in
 * memory and from an open reader, then compares the frames that a callback collected from the two
 * runs. The second test builds small definitions out of compact strings and compares the name that
 * DefaultOutputStream picks; no audio is run there.
 */
#include "tools/feature_extraction.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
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
    // 1001 is odd, so chunk edges fall inside 2-byte samples as well as inside 4-byte stereo
    // frames. Bytes left over at an edge must join the next chunk for the frames to match.
    for (int32_t chunk_bytes : {0, 1001}) {
      SCOPED_TRACE(channels * 10000 + chunk_bytes);
      std::vector<int16_t> samples;
      for (int i = 0; i < 8000 * channels; ++i) {
        // Values stay within -10000 to 9999, so the cast loses nothing; i = 1 gives 7919 - 10000 =
        // -2081.
        samples.push_back(static_cast<int16_t>((i * 7919) % 20000 - 10000));
      }
      {
        // The inner scope closes the stream, so the bytes are in the file before it is read back.
        std::ofstream out(path, std::ios::binary);
        out << MakeWav(samples, channels, 16000);
      }
      FrontendRun run;
      run.def = &def;
      run.chunk_bytes = chunk_bytes;
      std::vector<Captured> whole, streamed;
      // The returned callback holds its own copy of the pointer, so it stays usable after
      // sink_into returns; the vector must outlive the run. Only the first channel of a frame is
      // kept.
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
      // The first frame takes 401 samples and each further one 160 more: 1 + (8000 - 401) / 160 =
      // 48, whatever the channel count.
      ASSERT_EQ(whole.size(), 48u);
      ASSERT_EQ(streamed.size(), whole.size());
      for (size_t i = 0; i < whole.size(); ++i) {
        EXPECT_EQ(streamed[i].index, whole[i].index);
        EXPECT_EQ(streamed[i].timestamp, whole[i].timestamp);
        // Floats are compared exactly: chunking may not change even the last bit of a value.
        EXPECT_EQ(streamed[i].values, whole[i].values);
      }
    }
  }
  std::remove(path.c_str());
}

// The default output stream of a definition: the last frame-making stream
// that feeds no other frame-making stream, event streams passed over.
TEST(DefaultOutputStreamTest, IsTheLastStreamThatMakesFrames) {
  struct Case {
    const char* what;
    const char* streams;  // "name:Class" pairs
    const char* connects;  // "from>to" pairs
    const char* expected;
  };
  // In the endpointer row, endpointer feeds only endpointer_events, which is passed over, so
  // endpointer is the answer although it is not defined last.
  const Case cases[] = {
      {"a chain", "input:AudioDecoderStream framer:Framer energy:Energy",
       "input>framer framer>energy", "energy"},
      {"an endpointer and its events", "input:AudioDecoderStream framer:Framer energy:Energy "
       "endpointer:EndpointerStream endpointer_events:EndpointerEventStream",
       "input>framer framer>energy energy>endpointer endpointer>endpointer_events",
       "endpointer"},
      {"a second branch defined last", "input:AudioDecoderStream framer:Framer "
       "levels:AudioLevelEventStream energy:Energy",
       "input>framer framer>levels framer>energy", "energy"},
      {"a branch defined before the events", "input:AudioDecoderStream framer:Framer "
       "energy:Energy levels:AudioLevelEventStream", "input>framer framer>energy framer>levels",
       "energy"},
      {"only the input", "input:AudioDecoderStream", "", "input"},
      {"only events", "input:AudioDecoderStream audio:AudioEventStream", "input>audio",
       "audio"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PipelineDef def;
    std::istringstream streams(c.streams), connects(c.connects);
    std::string item;
    // Extraction splits at spaces, so "framer:Framer" arrives whole and becomes name "framer" and
    // class "Framer". An empty connects string below adds no connection.
    while (streams >> item) {
      StreamDef* s = def.add_stream();
      s->set_name(item.substr(0, item.find(':')));
      s->set_classname(item.substr(item.find(':') + 1));
    }
    while (connects >> item) {
      ConnectionDef* connect = def.add_connect();
      connect->set_from(item.substr(0, item.find('>')));
      connect->set_to(item.substr(item.find('>') + 1));
    }
    EXPECT_EQ(DefaultOutputStream(def), c.expected);
  }
}

}  // namespace
}  // namespace vesko
