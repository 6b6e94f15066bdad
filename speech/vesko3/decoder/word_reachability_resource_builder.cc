/*
 * Turns a binary LexiconStatesToWord file into a WordReachability. BuildWordReachability resolves
 * the name against the directories, parses the file, checks each interval and only then constructs
 * the product. The resource builder passes that same function to its base class, so products made
 * by name go through the same checks.
 */
#include "speech/vesko3/decoder/word_reachability_resource_builder.h"

#include <string>

#include "absl/strings/str_cat.h"
#include "speech/portable/core/path.h"
#include "speech/vesko3/core/proto_file_utils.h"
#include "speech/vesko3/decoder/lexicon_states_to_word.pb.h"
#include "speech/vesko3/decoder/word_reachability_resource.pb.h"

namespace vesko {

// Checks nothing itself, so a caller must have checked the intervals first.
WordReachability::WordReachability(const LexiconStatesToWord& file) {
  state_indices_.reserve(file.state_index_size());
  state_indices_.assign(file.state_index().begin(), file.state_index().end());
  intervals_.reserve(file.interval_size());
  for (const LexiconStatesToWord::Interval& interval : file.interval()) {
    // The position in the vector is the word label, so the file's order must be kept. An unset
    // start or end reads as 0.
    intervals_.emplace_back(interval.start(), interval.end());
  }
}

Res BuildWordReachability(const Params& params, const Dirs& dirs,
                          WordReachability** out) {
  if (!params.HasExtension(WordReachabilityParams::id)) {
    return Res(INITIALIZATION_ERROR,
               absl::StrCat("Couldn't find WordReachabilityParams: ",
                            params.DebugString()));
  }
  const WordReachabilityParams& reachability =
      params.GetExtension(WordReachabilityParams::id);
  std::string path;
  RETURN_IF_ERROR(FindFileOnPath(reachability.filename(), dirs, &path));
  LexiconStatesToWord file;
  RETURN_IF_ERROR(ReadBinaryProto(path, &file));
  // One pass over the intervals, so that no reader indexes outside the
  // state indices.
  const int64_t num_states = file.state_index_size();
  for (int word = 0; word < file.interval_size(); ++word) {
    const LexiconStatesToWord::Interval& interval = file.interval(word);
    // The end is exclusive and may equal the number of states: with 4 states [2, 4) and the empty
    // [2, 2) pass, while [2, 5) is refused.
    if (interval.start() < 0 || interval.start() > interval.end() ||
        interval.end() > num_states) {
      return Res(INITIALIZATION_ERROR,
                 absl::StrCat("word reachability '", path, "': word ", word,
                              " has interval [", interval.start(), ", ",
                              interval.end(), ") outside the ", num_states,
                              " state indices"));
    }
  }
  *out = new WordReachability(file);
  // *out is written only on this path; after an error it keeps the caller's value.
  return Res();
}

WordReachabilityResourceBuilder::WordReachabilityResourceBuilder()
    : ResourceBuilderBase("WordReachability",
                          IndependentFactory<WordReachability>(
                              &BuildWordReachability)) {}

}  // namespace vesko
