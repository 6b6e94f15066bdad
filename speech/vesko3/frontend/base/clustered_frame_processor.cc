/*
 * Holds back joined frames until an utterance or a cluster is complete, then lets the derived
 * stream compute over all of it. ProcessData buffers frames and PushOutput tracks the nesting
 * through the stored signals, whose presence and counts are the only state that InCluster and
 * InUtterance look at. The signal that completes a stretch triggers FlushCluster, which queues the
 * results in input order, and ClearStretch then makes room for the next one. Input that breaks the
 * nesting is answered with an error before it is stored.
 */
#include "speech/vesko3/frontend/base/clustered_frame_processor.h"

#include <string>
#include <utility>

#include "base/logging.h"
#include "speech/common/error_codes.h"

namespace vesko {

ClusteredFrameProcessor::ClusteredFrameProcessor()
    : join_stream_(std::make_shared<JoinSignalStream>()) {}

Res ClusteredFrameProcessor::Connect(std::shared_ptr<InputStream> input) {
  RETURN_IF_ERROR(join_stream_->Connect(std::move(input)));
  // Only the first input hooks the join stream up as this stream's source; later calls just add
  // inputs to the join stream already in place.
  if (join_stream_->num_inputs() == 1) {
    return TransitStream::Connect(join_stream_);
  }
  return Res();
}

Res ClusteredFrameProcessor::ValidateInput(const FrameVector& item) const {
  const size_t size = item.values.size();
  if (size != 1 && size != 2) {
    return Res(INITIALIZATION_ERROR,
               "Expected 1 or 2 streams connected to OnlineNorm, actual: " +
                   std::to_string(size));
  }
  if (size == 2) {
    const Frame& endpointer = *item.values[1];
    // An endpointer frame without channels counts as size 0 and is rejected by the same check.
    const size_t values =
        endpointer.channels.empty() ? 0 : endpointer.channels[0].size();
    if (values != 1) {
      return Res(INITIALIZATION_ERROR,
                 "Expected endpointer stream size of 1, actual: " +
                     std::to_string(values));
    }
  }
  return Res();
}

Res ClusteredFrameProcessor::Misplaced(const std::string& what) const {
  return Res(UNEXPECTED_INPUT,
             "Stream '" + name() + "': " + what +
                 (mode_ == CLUSTER_LEVEL
                      ? " (cluster-level normalisation needs every utterance inside a "
                        "ClusterStartSignal and a ClusterEndSignal)"
                      : "") +
                 "; the input's utterance and cluster signals are unbalanced.");
}

Res ClusteredFrameProcessor::ProcessData(InputPtr item, OutputQueue* queue) {
  // Validation comes before the nesting check, so a wrongly wired stream reports
  // INITIALIZATION_ERROR even when the frame is also misplaced.
  RETURN_IF_ERROR(ValidateInput(*item));
  if (!InUtterance() || !(InCluster() || mode_ == UTTERANCE_LEVEL)) {
    return Misplaced("a frame came outside an utterance");
  }
  // back() is valid here: being in an utterance means a start was stored, and each start adds its
  // frame list first.
  frames_.back().push_back(std::move(item));
  return Res();
}

Res ClusteredFrameProcessor::PushOutput(SignalPtr signal, OutputQueue* queue) {
  const Signal* s = signal.get();
  if (dynamic_cast<const ClusterStartSignal*>(s) != nullptr) {
    if (InCluster() || InUtterance()) {
      return Misplaced("a ClusterStartSignal came inside a cluster or an utterance");
    }
    // Copied, not moved: the signal goes downstream now, while the stored pointer is what keeps
    // InCluster true.
    cluster_start_ = signal;
    queue->push_back(std::move(signal));
  } else if (dynamic_cast<const UtteranceStartSignal*>(s) != nullptr) {
    if (!(InCluster() || mode_ == UTTERANCE_LEVEL) || InUtterance()) {
      return Misplaced("an UtteranceStartSignal came inside an utterance or outside a cluster");
    }
    // The frame list and the start signal are added together, so index u means the same utterance
    // in both vectors.
    frames_.emplace_back();
    utterance_starts_.push_back(std::move(signal));
  } else if (dynamic_cast<const UtteranceEndSignal*>(s) != nullptr) {
    if (!(InCluster() || mode_ == UTTERANCE_LEVEL) || !InUtterance()) {
      return Misplaced("an UtteranceEndSignal came outside an utterance");
    }
    // Storing the end makes the two counts equal, which closes the utterance for InUtterance. At
    // cluster level nothing more happens until the cluster end.
    utterance_ends_.push_back(std::move(signal));
    if (mode_ == UTTERANCE_LEVEL) {
      // One utterance is held at a time: starts come only outside one.
      CHECK_EQ(1, utterance_starts_.size());
      CHECK_EQ(1, utterance_ends_.size());
      RETURN_IF_ERROR(FlushCluster(queue));
      ClearStretch();
    }
  } else if (dynamic_cast<const ClusterEndSignal*>(s) != nullptr) {
    if (!InCluster() || InUtterance()) {
      return Misplaced("a ClusterEndSignal came outside a cluster or inside an utterance");
    }
    // Set before the flush, so InCluster is already false while the derived stream computes.
    cluster_end_ = signal;
    // Every utterance start made its frame list; every end was matched above.
    CHECK_EQ(frames_.size(), utterance_starts_.size())
        << "Expecting an UtteranceStartSignal for every utterance.";
    CHECK_EQ(frames_.size(), utterance_ends_.size())
        << "Expecting an UtteranceEndSignal for every utterance.";
    if (mode_ == CLUSTER_LEVEL) {
      RETURN_IF_ERROR(FlushCluster(queue));
      ClearStretch();
    } else {
      // Utterance-level streams flush each utterance at its end.
      CHECK(frames_.empty());
      CHECK(utterance_starts_.empty());
      CHECK(utterance_ends_.empty());
    }
    queue->push_back(std::move(cluster_end_));
    // Both pointers are reset together: clearing only the end would make InCluster true again and
    // the next cluster start would be refused.
    cluster_start_ = nullptr;
    cluster_end_ = nullptr;
  }
  // Other signals (flush, audio reset, empty frame) end here.
  return Res();
}

Res ClusteredFrameProcessor::FlushCluster(OutputQueue* queue) {
  if (mode_ == UTTERANCE_LEVEL) {
    CHECK_EQ(1, NumUtterances());
    CHECK(cluster_end_ == NULL);
  }
  // Runs before anything is queued, so if it fails, nothing of this stretch is emitted.
  RETURN_IF_ERROR(PrepareCluster());
  for (size_t u = 0; u < frames_.size(); ++u) {
    if (utterance_starts_[u] != nullptr) {
      // Moving leaves null entries but keeps the vector sizes, so the caller has to run
      // ClearStretch after the flush.
      queue->push_back(std::move(utterance_starts_[u]));
    }
    for (size_t i = 0; i < frames_[u].size(); ++i) {
      auto frame = std::make_shared<Frame>();
      RETURN_IF_ERROR(
          ComputeClusterFrame(u, i, *frames_[u][i]->values[0], frame.get()));
      queue->push_back(std::move(frame));
    }
    if (utterance_ends_[u] != nullptr) {
      queue->push_back(std::move(utterance_ends_[u]));
    }
  }
  return Res();
}

// The three vectors are emptied together, because InUtterance compares the sizes of two of them
// and FlushCluster indexes all three with the same u.
void ClusteredFrameProcessor::ClearStretch() {
  frames_.clear();
  utterance_starts_.clear();
  utterance_ends_.clear();
}

}  // namespace vesko
