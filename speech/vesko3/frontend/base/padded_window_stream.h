// vesko::PaddedWindowStream: per tag, turns a frame sequence into overlapping
// windows of left + 1 + right objects, one window per object, repeating the
// edge objects at the utterance (or segment) edges, or, with zero padding,
// filling those positions with zero-valued frames of the edge frame's size.
// Created by the windowed frame processors in front of themselves; not
// registered.
#ifndef SPEECH_VESKO3_FRONTEND_BASE_PADDED_WINDOW_STREAM_H_
#define SPEECH_VESKO3_FRONTEND_BASE_PADDED_WINDOW_STREAM_H_

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "speech/vesko3/frontend/base/ordered_signal_compute_stream.h"

namespace vesko {

class PaddedWindowStream : public OrderedSignalComputeStream<Object> {
 public:
  // The windows of one tag. The ring holds at most left + 1 + right objects;
  // a window is emitted whenever it is full, centred on its object at
  // position left.
  class TaggedBuffer {
   public:
    TaggedBuffer(std::string tag, int32_t left_context, int32_t right_context,
                 bool zero_padding = false);
    virtual ~TaggedBuffer() = default;

    // Adds an object; the first one also fills the left context with copies.
    void Add(ObjectPtr object, OutputQueue* queue);
    // Emits the windows of the objects still waiting for right context,
    // padded with copies of the newest object, then empties the ring.
    void Flush(OutputQueue* queue);

   private:
    size_t capacity() const { return left_context_ + 1 + right_context_; }
    void EmitWindow(OutputQueue* queue) const;
    // What fills a position beside the edge object.
    ObjectPtr Padding(const ObjectPtr& edge) const;

    std::string tag_;
    int32_t pending_ = 0;
    int32_t left_context_;
    int32_t right_context_;
    bool zero_padding_;
    std::deque<ObjectPtr> ring_;
  };

  // With zero_padding every input object must be a frame.
  PaddedWindowStream(int32_t left_context, int32_t right_context,
                     bool zero_padding = false);

  Res ProcessData(InputPtr object, OutputQueue* queue) override;
  Res PushOutput(SignalPtr signal, OutputQueue* queue) override;

 private:
  void FlushAll(OutputQueue* queue);

  int32_t left_context_;
  int32_t right_context_;
  bool zero_padding_;
  bool in_utterance_ = false;
  std::map<std::string, std::unique_ptr<TaggedBuffer>> tagged_buffers_;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_FRONTEND_BASE_PADDED_WINDOW_STREAM_H_
