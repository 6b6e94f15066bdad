// vesko::Framer: cuts sample vectors into overlapping frames of raw samples
// (by default 25 ms every 10 ms, with one extra leading sample for the
// window's pre-emphasis). Each input tag is framed separately; framing
// restarts at every utterance end. Multi-channel input is first mixed to one
// channel by a ChannelSelector placed in front of the framer.
#ifndef SPEECH_VESKO3_FRONTEND_FRAMER_H_
#define SPEECH_VESKO3_FRONTEND_FRAMER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "speech/common/status.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/frontend/base/signal_compute_stream.h"
#include "speech/vesko3/frontend/channel_selector.h"
#include "speech/vesko3/frontend/framer.pb.h"

namespace vesko {

class Framer : public SignalComputeStream<Vector<float>> {
 public:
  // The counts every tag buffer is created with.
  struct Settings {
    int32_t frame_samples = 0;
    int32_t pad_samples = 0;
    int32_t step_samples = 0;
    int64_t step_ns = 0;
    int32_t skip_samples = 0;
    int32_t zeros_to_insert = 0;
  };

  // The framing state of one tag.
  class TagBuffer {
   public:
    TagBuffer(const Settings& settings, const ResourceManager* manager);

    void SetSamples(std::shared_ptr<const Vector<float>> samples);
    bool HasSamples() const { return current_samples_ != nullptr; }
    // The next frame, or null once the current samples are used up.
    std::shared_ptr<TaggedObject<Frame>> NextFrame(const std::string& tag);

   private:
    // Appends count samples (zeros when values is null); only the newest
    // frame_samples + pad_samples of them are kept.
    void Append(const float* values, int64_t count);

    Settings settings_;
    const ResourceManager* manager_;
    // The newest samples, oldest first, in history_[0, history_size_); the
    // buffer holds twice the frame length, so that samples are moved down
    // only once per frame length.
    std::vector<float> history_;
    int32_t history_size_ = 0;
    int32_t frame_length_ = 0;
    std::shared_ptr<const Vector<float>> current_samples_;
    int32_t sample_index_ = 0;
    int32_t skipped_ = 0;
    int32_t inserted_ = 0;
    int32_t countdown_ = 0;
    int64_t next_start_ = 0;
    int32_t next_index_ = 0;
    FramePool frame_pool_;
  };

  Res Init(const Params& params) override;
  Res Connect(std::shared_ptr<InputStream> input) override;
  Res ProcessData(InputPtr input, OutputQueue* queue) override;
  // An utterance end discards every tag buffer; every signal is forwarded.
  Res PushOutput(SignalPtr signal, OutputQueue* queue) override;

  const Settings& settings() const { return settings_; }
  bool has_channel_selector() const { return channel_selector_ != nullptr; }

 private:
  FramerParams params_;
  Settings settings_;
  std::map<std::string, std::unique_ptr<TagBuffer>> buffers_;
  std::shared_ptr<ChannelSelector> channel_selector_;
  bool configured_ = false;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_FRONTEND_FRAMER_H_
