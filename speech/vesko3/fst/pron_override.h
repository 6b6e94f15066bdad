// vesko::PronOverride: per-session pronunciations of chosen words on top of
// a base generator.
//
// Words listed in vesko.PronOverrideParams are answered from the list (exact,
// case-sensitive match; the last entry for a word wins; an empty list is an
// answer and the base is not asked). Every other word goes to the base
// generator named by pron_generator_ref, or fails with INVALID_PARAMETER
// "No pron found for '<word>'" when there is none.
//
// The session resource "PronOverride" looks the base up in the session
// manager (and its parents) and keeps only its raw pointer: the manager
// holding the base outlives the session's. Read-only after Init.
#ifndef SPEECH_VESKO3_FST_PRON_OVERRIDE_H_
#define SPEECH_VESKO3_FST_PRON_OVERRIDE_H_

#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "speech/vesko3/fst/pron_generator_interface.h"
#include "speech/vesko3/resource/resource_builder.h"

namespace vesko {

class PronOverride : public PronGeneratorInterface {
 public:
  // base may be null.
  explicit PronOverride(const PronGeneratorInterface* base) : base_(base) {}

  // INITIALIZATION_ERROR "PronOverrideParams required." without the
  // extension.
  Res Init(const Params& params, const ResourceManager& resource_manager) override;
  Res GetProns(const std::string& word, std::vector<std::string>* prons) const override;

 private:
  const PronGeneratorInterface* base_;
  absl::flat_hash_map<std::string, std::vector<std::string>> overrides_;
};

// The factory of "PronOverride": the base lookup's status unchanged when
// pron_generator_ref names no generator.
Res CreatePronOverride(const Params& params, const ResourceManager& manager,
                       PronOverride** out);

class PronOverrideSessionResourceBuilder
    : public SessionResourceBuilderBase<PronOverride, const PronGeneratorInterface> {
 public:
  PronOverrideSessionResourceBuilder();
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_FST_PRON_OVERRIDE_H_
