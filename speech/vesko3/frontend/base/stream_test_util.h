// Test helpers: a scripted input stream, params parsed from text, scripted
// utterances, and a compact text form of the objects that front-end streams
// hand out.
#ifndef SPEECH_VESKO3_FRONTEND_BASE_STREAM_TEST_UTIL_H_
#define SPEECH_VESKO3_FRONTEND_BASE_STREAM_TEST_UTIL_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/frontend/base/frame.h"
#include "speech/vesko3/frontend/base/join_tags_stream.h"
#include "speech/vesko3/frontend/base/signal.h"
#include "speech/vesko3/pipeline/stream.h"

namespace vesko {
namespace testing_util {

// Hands out its objects in order, then `end` for ever.
class ScriptedStream : public InputStream {
 public:
  explicit ScriptedStream(std::vector<ObjectPtr> objects, Res end = END_OF_STREAM)
      : objects_(std::move(objects)), end_(std::move(end)) {}
  Res Read(ObjectPtr* out) override {
    ++reads_;
    if (next_ == objects_.size()) return end_;
    *out = objects_[next_++];
    return Res();
  }
  int reads() const { return reads_; }

 private:
  std::vector<ObjectPtr> objects_;
  Res end_;
  size_t next_ = 0;
  int reads_ = 0;
};

// A frame with index, tag and channel-0 values.
inline ObjectPtr MakeFrame(int index, std::string tag = "",
                           std::vector<float> values = {}) {
  auto frame = std::make_shared<TaggedObject<Frame>>(std::move(tag));
  frame->index = index;
  frame->timestamp = 1000 * index;
  frame->channels[0] = std::move(values);
  return frame;
}

// Params holding the extension message P parsed from text; a text that does
// not parse fails the test.
template <class P>
Params ParamsWith(const std::string& text) {
  Params params;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(
      text, params.MutableExtension(P::id)))
      << text;
  return params;
}

inline ObjectPtr Start() { return std::make_shared<UtteranceStartSignal>(); }
inline ObjectPtr End() { return std::make_shared<UtteranceEndSignal>(); }

// Start, then a frame of each values with index t, then (with_end) End.
inline std::vector<ObjectPtr> Utterance(const std::vector<std::vector<float>>& frames,
                                        bool with_end = true) {
  std::vector<ObjectPtr> input = {Start()};
  for (size_t t = 0; t < frames.size(); ++t) {
    input.push_back(MakeFrame(static_cast<int>(t), "", frames[t]));
  }
  if (with_end) input.push_back(End());
  return input;
}

// Signals by short name (S, E, F, Fs for an end-of-segment flush, CS, CE, X,
// R); frames as <tag><index> with "=v1,v2" for values; vectors in brackets;
// maps in braces.
inline std::string Describe(const ObjectPtr& object) {
  if (object == nullptr) return "null";
  if (auto* s = dynamic_cast<const Signal*>(object.get())) {
    if (dynamic_cast<const UtteranceStartSignal*>(s)) return "S";
    if (dynamic_cast<const UtteranceEndSignal*>(s)) return "E";
    if (auto* f = dynamic_cast<const FlushSignal*>(s)) {
      return f->end_of_segment ? "Fs" : "F";
    }
    if (dynamic_cast<const ClusterStartSignal*>(s)) return "CS";
    if (dynamic_cast<const ClusterEndSignal*>(s)) return "CE";
    if (dynamic_cast<const EmptyFrameSignal*>(s)) return "X";
    return "R";
  }
  if (auto* f = dynamic_cast<const Frame*>(object.get())) {
    std::string text = absl::StrCat(TagOf(object), f->index);
    if (!f->channels.empty() && !f->channels[0].empty()) {
      absl::StrAppend(&text, "=", absl::StrJoin(f->channels[0], ","));
    }
    return text;
  }
  if (auto* v = dynamic_cast<const Vector<ObjectPtr>*>(object.get())) {
    std::vector<std::string> parts;
    for (const auto& e : v->values) parts.push_back(Describe(e));
    return absl::StrCat(TagOf(object), "[", absl::StrJoin(parts, " "), "]");
  }
  if (auto* m = dynamic_cast<const TaggedObjectMap*>(object.get())) {
    std::vector<std::string> parts;
    for (const auto& e : m->objects) {
      parts.push_back(absl::StrCat(e.first, ":", Describe(e.second)));
    }
    return absl::StrCat("{", absl::StrJoin(parts, " "), "}");
  }
  return "?";
}

// Reads until a failure; returns the outputs and sets *end to the failure.
inline std::vector<std::string> ReadAll(InputStream* stream, Res* end = nullptr,
                                        int limit = 100) {
  std::vector<std::string> out;
  for (int i = 0; i < limit; ++i) {
    ObjectPtr object;
    Res res = stream->Read(&object);
    if (res.IsError()) {
      if (end != nullptr) *end = res;
      break;
    }
    out.push_back(Describe(object));
  }
  return out;
}

}  // namespace testing_util
}  // namespace vesko

#endif  // SPEECH_VESKO3_FRONTEND_BASE_STREAM_TEST_UTIL_H_
