// speech::AlternatesNbestBuilder: turns the n-best hypotheses of one result
// into client alternates. The hypotheses, added best first, become parallel
// word chains of a small lattice (costs growing with the rank, times from
// the decoded words); BuildAlternates hands the lattice to the generator the
// configuration names and asks it for the alternates of every span of the
// top hypothesis, up to max_span_length words.
//
// One builder serves one result on one thread: construct, AddHypothesis any
// number of times, BuildAlternates once.
#ifndef SPEECH_ALTERNATES_UTIL_ALTERNATES_NBEST_BUILDER_H_
#define SPEECH_ALTERNATES_UTIL_ALTERNATES_NBEST_BUILDER_H_

#include <cstdint>
#include <memory>
#include <string>

#include "google/protobuf/repeated_field.h"
#include "speech/alternates/generators/generator_config.pb.h"
#include "speech/common/status.h"
#include "speech/decoder/common/decoded_word.pb.h"
#include "speech/service/proto/alternates.pb.h"

namespace speech {

class AlternatesNbestBuilder {
 public:
  AlternatesNbestBuilder(const AlternatesGeneratorConfig& config, int32_t max_span_length,
                         const common::AlternateParams& client_params);

  ~AlternatesNbestBuilder();

  AlternatesNbestBuilder(const AlternatesNbestBuilder&) = delete;
  AlternatesNbestBuilder& operator=(const AlternatesNbestBuilder&) = delete;

  // Adds the next hypothesis: one arc per decoded word, or, without words,
  // one per space-separated piece of `text` (without times).
  void AddHypothesis(const std::string& text,
                     const google::protobuf::RepeatedPtrField<DecodedWord>& words);

  // The word's id in the lattice's symbols, added when absent.
  int64_t GetOrAddSymbol(const std::string& word);

  // Fills `alternates` (unit, max_span_length and the spans that have
  // alternates). With `top_text`, it receives the generator's top text,
  // preceded by a space when `prepend_space`. Generator creation errors are
  // returned; the alternates then hold only unit and max_span_length.
  Res BuildAlternates(bool prepend_space, common::RecognitionClientAlternates* alternates,
                      std::string* top_text);

 private:
  // The lattice and its symbols ("nbestlattice", "<epsilon>" first), kept out
  // of this header.
  struct Lattice;
  std::unique_ptr<Lattice> lattice_;
  int64_t num_hypotheses_ = 0;
  AlternatesGeneratorConfig config_;
  int32_t max_span_length_;
  common::AlternateParams client_params_;
};

}  // namespace speech

#endif  // SPEECH_ALTERNATES_UTIL_ALTERNATES_NBEST_BUILDER_H_
