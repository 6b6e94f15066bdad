// The frame-producing bases over SignalComputeStream. A derived stream sets
// output_dimension in Init and implements ComputeFrame; the base creates each
// output frame (tagged like the input, output_dimension zeros, index and
// timestamp from GetOutputFrameInfo) and queues it.
//
//   SingleFrameProcessor      one frame in, one frame out
//   WindowedFrameProcessor    a window of LeftContext() + 1 + RightContext()
//                             frames in (a PaddedWindowStream is put in front
//                             of it on Connect), one frame out
//   JoinStreamFrameProcessor  one frame from each connected input in (joined
//                             by a JoinSignalStream), one frame out
#ifndef SPEECH_VESKO3_FRONTEND_BASE_FRAME_PROCESSOR_H_
#define SPEECH_VESKO3_FRONTEND_BASE_FRAME_PROCESSOR_H_

#include <cstdint>
#include <memory>
#include <typeinfo>

#include "speech/vesko3/frontend/base/join_signal_stream.h"
#include "speech/vesko3/frontend/base/signal_compute_stream.h"

namespace vesko {

template <typename T>
class FrameOutputProcessor : public SignalComputeStream<T> {
 public:
  using typename SignalComputeStream<T>::InputPtr;

  Res ProcessData(InputPtr input, OutputQueue* queue) override {
    int32_t index = 0;
    int64_t timestamp = 0;
    GetOutputFrameInfo(*input, &index, &timestamp);
    // Inputs are mostly tagged objects of exactly T: their tag is read
    // without a cross cast.
    const Object& object = *input;
    auto frame = frame_pool_.New(
        typeid(object) == typeid(TaggedObject<T>)
            ? static_cast<const TaggedObject<T>&>(object).tag()
            : TagOf(input.get()));
    frame->SetDimension(output_dimension);
    frame->index = index;
    frame->timestamp = timestamp;
    RETURN_IF_ERROR(ComputeFrame(*input, frame.get()));
    queue->push_back(std::move(frame));
    return Res();
  }

  // Fills the output frame's values (it holds output_dimension zeros and the
  // index and timestamp of GetOutputFrameInfo; both may be changed).
  virtual Res ComputeFrame(const T& input, Frame* output) = 0;
  // The index and timestamp the output frame of input gets.
  virtual void GetOutputFrameInfo(const T& input, int32_t* index,
                                  int64_t* timestamp) = 0;

 protected:
  // The dimension of every output frame; set by the derived stream's Init.
  int32_t output_dimension = 0;

 private:
  FramePool frame_pool_;
};

class SingleFrameProcessor : public FrameOutputProcessor<Frame> {
 public:
  // The input frame's index and timestamp.
  void GetOutputFrameInfo(const Frame& input, int32_t* index,
                          int64_t* timestamp) override;
};

class WindowedFrameProcessor : public FrameOutputProcessor<FrameVector> {
 public:
  // Puts a new PaddedWindowStream between input and this stream. A second
  // Connect fails with STREAM_NOT_CONNECTABLE.
  Res Connect(std::shared_ptr<InputStream> input) override;
  // The centre frame's index and timestamp (a fatal check that the window
  // has the configured size).
  void GetOutputFrameInfo(const FrameVector& input, int32_t* index,
                          int64_t* timestamp) override;

  // Frames before and after the centre frame of every window.
  virtual int32_t LeftContext() const = 0;
  virtual int32_t RightContext() const = 0;
  // Whether window positions outside the utterance hold zero-valued frames
  // instead of copies of the edge frame (the phone recognizer's frame
  // stacker can ask for it).
  virtual bool FrameZeroPadding() const { return false; }
};

class JoinStreamFrameProcessor : public FrameOutputProcessor<FrameVector> {
 public:
  JoinStreamFrameProcessor();

  // Adds input to the join stream; the first call also connects the join
  // stream as this stream's input.
  Res Connect(std::shared_ptr<InputStream> input) override;
  // The first input's frame's index and timestamp (a fatal check that there
  // is one).
  void GetOutputFrameInfo(const FrameVector& input, int32_t* index,
                          int64_t* timestamp) override;

 private:
  std::shared_ptr<JoinSignalStream> join_stream_;
  bool connected_ = false;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_FRONTEND_BASE_FRAME_PROCESSOR_H_
