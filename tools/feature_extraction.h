// Runs a front-end pipeline definition over PCM audio the way a recognizer
// session does, and writes the feature frames of one of its streams.
//
// The audio enters the pipeline's "input" stream as raw 16-bit PCM chunks,
// wrapped as one utterance (utterance start, the audio, utterance end); the
// session parameters carry the WAV's sample rate and channel count (type
// LINEAR16) and are merged into every stream's parameters last, as in a
// session.
//
// Binary feature layout (all values little-endian):
//   header:    4 bytes "FEAT", uint32 version = 1
//   per frame: int32 frame index, int64 start time in nanoseconds,
//              uint32 value count n, n IEEE-754 float32 values
// Text layout: one line per frame, "index start_seconds v0 v1 ...", the
// values printed with 9 significant digits (they read back exactly).
#ifndef TOOLS_FEATURE_EXTRACTION_H_
#define TOOLS_FEATURE_EXTRACTION_H_

#include <cstdint>
#include <cstdio>
#include <functional>
#include <list>
#include <string>

#include "speech/common/status.h"
#include "speech/vesko3/frontend/base/frame.h"
#include "speech/vesko3/pipeline/pipeline.pb.h"
#include "tools/wav_file.h"

namespace vesko {

// Whether a stream of this class hands on frames: every class but the audio
// input and the event streams (classes named with "Event").
bool MakesFeatureFrames(const std::string& classname);

// The stream whose features are written when none is named: the last
// defined stream that makes frames and feeds no other stream that does
// (event streams after it are passed over), else the last stream.
std::string DefaultOutputStream(const PipelineDef& def);

using FrameSink = std::function<Res(const Frame& frame)>;

struct FrontendRun {
  const PipelineDef* def = nullptr;
  // Directories searched for the definition's resource files.
  std::list<std::string> resource_dirs;
  // Empty: DefaultOutputStream(*def).
  std::string output_stream;
  // Bytes of PCM handed to "input" per read; 0: 2048 sample frames.
  int32_t chunk_bytes = 0;
};

// Builds the pipeline for audio, runs it to the end and hands every frame of
// the output stream to sink, in order (signals are skipped; any other
// object fails the run). The first failure of the pipeline or of sink.
Res RunFrontend(const FrontendRun& run, const WavAudio& audio,
                const FrameSink& sink);
// The same over an open WAV file, whose samples are read chunk by chunk
// while the pipeline runs; a read failure fails the run.
Res RunFrontend(const FrontendRun& run, WavFileReader* reader,
                const FrameSink& sink);

// Writes frames to a stdio stream in the text or binary layout above.
class FeatureWriter {
 public:
  enum class Format { kText, kBinary };
  FeatureWriter(std::FILE* out, Format format) : out_(out), format_(format) {}
  // Writes the binary header (nothing for text).
  Res Begin();
  Res Write(const Frame& frame);
  int64_t frames_written() const { return frames_written_; }

 private:
  Res Put(const std::string& bytes);

  std::FILE* out_;
  Format format_;
  int64_t frames_written_ = 0;
  std::string buffer_;
};

}  // namespace vesko

#endif  // TOOLS_FEATURE_EXTRACTION_H_
