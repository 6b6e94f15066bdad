// vesko::JoinTagsStream: waits until it holds one object of every configured
// tag and hands them out together in a TaggedObjectMap; objects of other tags
// (signals and untagged objects included) pass at once.
#ifndef SPEECH_VESKO3_FRONTEND_BASE_JOIN_TAGS_STREAM_H_
#define SPEECH_VESKO3_FRONTEND_BASE_JOIN_TAGS_STREAM_H_

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>

#include "speech/vesko3/pipeline/stream.h"

namespace vesko {

// One object per tag; itself untagged.
class TaggedObjectMap : public Object {
 public:
  std::map<std::string, ObjectPtr> objects;
};

class JoinTagsStream : public TransitStream {
 public:
  // INITIALIZATION_ERROR without JoinTagsParams.
  Res Init(const Params& params) override;
  // Objects of one tag that arrive while another is missing accumulate and
  // are paired in arrival order; input failures are returned unchanged.
  Res Read(ObjectPtr* out) override;

 private:
  std::map<std::string, std::deque<ObjectPtr>> pending_;
  std::set<std::string> join_tags_;
  int32_t num_waiting_tags_ = 0;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_FRONTEND_BASE_JOIN_TAGS_STREAM_H_
