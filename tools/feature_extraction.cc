#include "tools/feature_extraction.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <typeinfo>
#include <unordered_set>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "base/mutex.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/api/recognizer_session_params.pb.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/frontend/base/signal.h"
#include "speech/vesko3/frontend/base/signal_wrap_stream.h"
#include "speech/vesko3/logs/logger.h"
#include "speech/vesko3/pipeline/pipeline.h"
#include "speech/vesko3/pipeline/pipeline_builder.h"

namespace vesko {
namespace {

// Sample frames per chunk handed to "input" by default (one file-reading
// block).
constexpr int32_t kDefaultChunkFrames = 2048;

// Keeps the file reader at most a few seconds of audio ahead of the frames
// that came out, as a live audio source would be. A file can be read far
// faster than the features are computed; unpaced, the decoder would queue the
// whole file's samples (tens of megabytes for minutes of audio). Pacing only
// delays reads: when no frame has come out for a while (an output whose
// frames carry no audio times, or a pipeline that stopped) it switches
// itself off, so it can never hold a run up for long.
class ReadPacer {
 public:
  // lead: samples the reader may be ahead of the newest frame's time.
  ReadPacer(int32_t sample_rate, int32_t frame_bytes, int64_t lead)
      : sample_rate_(sample_rate), frame_bytes_(frame_bytes), lead_(lead) {}

  // Before handing out the bytes up to byte offset end. Once the reader is
  // more than the lead ahead, it sleeps until the frames have caught up to
  // half the lead, so that reader and pipeline trade places rarely.
  void WaitForRoom(int64_t end) {
    MutexLock lock(&mu_);
    const int64_t samples = end / frame_bytes_;
    if (off_ || samples - consumed_ <= lead_) return;
    wake_at_ = samples - lead_ / 2;
    while (!off_ && consumed_ < wake_at_) {
      if (room_.WaitWithTimeout(&mu_, absl::Milliseconds(200))) off_ = true;
    }
    wake_at_ = -1;
  }
  // A frame that starts timestamp_ns into the audio came out.
  void Consumed(int64_t timestamp_ns) {
    const int64_t samples = static_cast<int64_t>(
        static_cast<double>(timestamp_ns) * 1e-9 * sample_rate_);
    MutexLock lock(&mu_);
    if (samples <= consumed_) return;
    consumed_ = samples;
    if (wake_at_ >= 0 && consumed_ >= wake_at_) room_.Signal();
  }
  void Off() {
    MutexLock lock(&mu_);
    off_ = true;
    room_.SignalAll();
  }

 private:
  const int32_t sample_rate_;
  const int32_t frame_bytes_;
  const int64_t lead_;
  Mutex mu_;
  CondVar room_;
  int64_t consumed_ = 0;
  int64_t wake_at_ = -1;  // while the reader sleeps: the sample it waits for
  bool off_ = false;
};

// Hands out the PCM bytes in chunks of the given size (the last one may be
// shorter), then END_OF_STREAM.
class PcmSource : public InputStream {
 public:
  // Fills *out with up to max bytes, leaving it empty at the end.
  using Reader = std::function<Res(size_t max, std::string* out)>;

  PcmSource(Reader reader, size_t chunk, ReadPacer* pacer)
      : reader_(std::move(reader)), chunk_(chunk), pacer_(pacer) {}
  Res Read(ObjectPtr* out) override {
    pacer_->WaitForRoom(offset_ + static_cast<int64_t>(chunk_));
    auto piece = std::make_shared<String>();
    RETURN_IF_ERROR(reader_(chunk_, &piece->value));
    if (piece->value.empty()) return Res(END_OF_STREAM);
    offset_ += static_cast<int64_t>(piece->value.size());
    *out = std::move(piece);
    return Res();
  }

 private:
  Reader reader_;
  size_t chunk_;
  ReadPacer* pacer_;
  int64_t offset_ = 0;  // bytes handed out
};

// Passes every frame to the sink; signals are skipped.
class FrameSinkStream : public OutputStream {
 public:
  FrameSinkStream(const FrameSink* sink, ReadPacer* pacer)
      : sink_(sink), pacer_(pacer) {}
  Res Write(ObjectPtr object) override {
    if (object == nullptr) return Res();
    if (auto* frame = dynamic_cast<const Frame*>(object.get())) {
      pacer_->Consumed(frame->timestamp);
      return (*sink_)(*frame);
    }
    if (dynamic_cast<const Signal*>(object.get()) != nullptr) return Res();
    const Object& produced = *object;
    return Res(UNEXPECTED_INPUT,
               absl::StrCat("stream '", name(), "' produced a ",
                            typeid(produced).name(),
                            ", not a feature frame"));
  }
  // The run is over: the reader need not wait any more.
  Res Close() override {
    pacer_->Off();
    return Res();
  }

 private:
  const FrameSink* sink_;
  ReadPacer* pacer_;
};

// Little-endian bytes, appended at once (a byte at a time cost more than
// the features' own cepstrum).
void AppendLe32(uint32_t v, std::string* out) {
  char bytes[4];
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(v >> (8 * i));
  out->append(bytes, sizeof(bytes));
}

void AppendLe64(uint64_t v, std::string* out) {
  char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(v >> (8 * i));
  out->append(bytes, sizeof(bytes));
}

}  // namespace

bool MakesFeatureFrames(const std::string& classname) {
  // The audio input hands on samples, and the event streams and their
  // filters hand on messages (endpointer, audio-level, VAD events).
  return classname != "AudioDecoderStream" && classname.find("Event") == std::string::npos;
}

std::string DefaultOutputStream(const PipelineDef& def) {
  std::unordered_set<std::string> frame_streams;
  for (const StreamDef& s : def.stream()) {
    if (MakesFeatureFrames(s.classname())) frame_streams.insert(s.name());
  }
  // A stream counts as feeding only when it feeds a frame-making stream, so
  // an endpointer followed by its event stream is a candidate itself.
  std::unordered_set<std::string> feeding;
  for (const ConnectionDef& c : def.connect()) {
    if (frame_streams.count(c.to()) != 0) feeding.insert(c.from());
  }
  for (int i = def.stream_size() - 1; i >= 0; --i) {
    const std::string& name = def.stream(i).name();
    if (frame_streams.count(name) != 0 && feeding.count(name) == 0) return name;
  }
  return def.stream_size() > 0 ? def.stream(def.stream_size() - 1).name()
                               : std::string();
}

namespace {

// The first stream whose class this program does not have: a decoder or
// another recognizer-only stream (only the front end is linked), or a
// misspelt class. Checked before any resource is loaded, so that the
// message names the stream rather than a model the stream would use.
Res CheckStreamsCanRun(const PipelineDef& def) {
  const ObjectRegistry* registry = ObjectRegistry::Instance::get();
  for (const StreamDef& stream : def.stream()) {
    if (registry->Contains(stream.classname())) continue;
    return Res(UNREGISTERED_CLASS,
               absl::StrCat("stream '", stream.name(), "' cannot run here: its class '",
                            stream.classname(),
                            "' is not a front-end stream of the engine; only the "
                            "front end (the streams before the decoder) runs "
                            "outside a recognizer"));
  }
  return Res();
}

Res RunOnSource(const FrontendRun& run, int32_t channels, int32_t sample_rate,
                const PcmSource::Reader& reader, const FrameSink& sink) {
  if (run.def == nullptr) return Res(INVALID_PARAMETER, "no pipeline definition");
  if (channels < 1 || sample_rate < 1) {
    return Res(INVALID_PARAMETER, "audio without channels or sample rate");
  }
  const PipelineDef& def = *run.def;
  const std::string output_name =
      run.output_stream.empty() ? DefaultOutputStream(def) : run.output_stream;

  Params params;
  RecognizerSessionParams* session =
      params.MutableExtension(RecognizerSessionParams::id);
  session->set_type(RecognizerSessionParams::LINEAR16);
  session->set_sample_rate(static_cast<float>(sample_rate));
  session->set_channel_count(channels);

  RETURN_IF_ERROR(CheckStreamsCanRun(def));
  ResourceManager* raw_manager = nullptr;
  RETURN_IF_ERROR(
      PipelineBuilder::LoadResources(def, run.resource_dirs, &raw_manager));
  std::unique_ptr<ResourceManager> shared_manager(raw_manager);
  Res status;
  ReadPacer pacer(sample_rate, 2 * channels, 4 * static_cast<int64_t>(sample_rate));
  {
    // The pipeline goes before the shared manager it refers to.
    Pipeline pipeline;
    auto logger = std::make_shared<Logger>(Logger::kDefaultByteLimit);
    RETURN_IF_ERROR(PipelineBuilder::Build(&pipeline, def, params,
                                           shared_manager.get(), logger));
    if (!pipeline.HasStream("input")) {
      return Res(STREAM_NOT_FOUND,
                 "the pipeline has no stream named \"input\" to take the audio");
    }
    if (!pipeline.HasStream(output_name)) {
      return Res(STREAM_NOT_FOUND,
                 "the pipeline has no stream named \"" + output_name + "\"");
    }
    const int32_t frame_bytes = 2 * channels;
    int32_t chunk = run.chunk_bytes;
    if (chunk <= 0) chunk = kDefaultChunkFrames * frame_bytes;
    // The pacer outlives the pipeline's streams and threads.
    auto source = std::make_shared<PcmSource>(reader, chunk, &pacer);
    auto wrap = std::make_shared<SignalWrapStream>();
    RETURN_IF_ERROR(ConnectThroughTee(source, wrap));
    RETURN_IF_ERROR(pipeline.Connect(wrap, "input"));
    auto output = std::make_shared<FrameSinkStream>(&sink, &pacer);
    output->set_name(output_name + "_features");
    RETURN_IF_ERROR(pipeline.AddOutputStream(output_name, output));
    status = pipeline.Start();
    if (status.IsError()) {
      pacer.Off();
      pipeline.Cancel();
      pipeline.Wait();
      return status;
    }
    status = pipeline.Wait();
  }
  return status;
}

}  // namespace

Res RunFrontend(const FrontendRun& run, const WavAudio& audio,
                const FrameSink& sink) {
  size_t offset = 0;
  const std::string* pcm = &audio.pcm;
  const PcmSource::Reader reader = [pcm, &offset](size_t max, std::string* out) {
    const size_t n = std::min(max, pcm->size() - offset);
    out->assign(*pcm, offset, n);
    offset += n;
    return Res();
  };
  return RunOnSource(run, audio.channels, audio.sample_rate, reader, sink);
}

Res RunFrontend(const FrontendRun& run, WavFileReader* reader,
                const FrameSink& sink) {
  if (reader == nullptr) return Res(INVALID_PARAMETER, "no WAV file reader");
  const WavAudio& format = reader->format();
  return RunOnSource(run, format.channels, format.sample_rate,
                     [reader](size_t max, std::string* out) {
                       return reader->Read(max, out);
                     },
                     sink);
}

Res FeatureWriter::Begin() {
  if (format_ == Format::kText) return Res();
  std::string header = "FEAT";
  AppendLe32(1, &header);
  return Put(header);
}

Res FeatureWriter::Write(const Frame& frame) {
  buffer_.clear();
  const std::vector<float>& values = frame.channels[0];
  if (format_ == Format::kText) {
    char number[32];
    std::snprintf(number, sizeof(number), "%d %.6f", frame.index,
                  static_cast<double>(frame.timestamp) * 1e-9);
    buffer_ += number;
    for (float v : values) {
      std::snprintf(number, sizeof(number), " %.9g", static_cast<double>(v));
      buffer_ += number;
    }
    buffer_ += '\n';
  } else {
    AppendLe32(static_cast<uint32_t>(frame.index), &buffer_);
    AppendLe64(static_cast<uint64_t>(frame.timestamp), &buffer_);
    AppendLe32(static_cast<uint32_t>(values.size()), &buffer_);
    for (float v : values) {
      uint32_t bits;
      std::memcpy(&bits, &v, sizeof(bits));
      AppendLe32(bits, &buffer_);
    }
  }
  RETURN_IF_ERROR(Put(buffer_));
  ++frames_written_;
  return Res();
}

Res FeatureWriter::Put(const std::string& bytes) {
  if (std::fwrite(bytes.data(), 1, bytes.size(), out_) != bytes.size()) {
    return Res(FILE_IO_ERROR, "writing the features failed");
  }
  return Res();
}

}  // namespace vesko
