// The "Vocabulary" resource: the word keys a rescoring LM knows and the key
// of the unknown word that stands for every other word, stored as
// const speech_decoder::Vocabulary. Built once ("VocabularyResourceBuilder",
// after the shared symbol tables) or per session
// ("VocabularySessionResourceBuilder", from the session's resources).
// Parameters: vesko.VocabularyParams.
//
// A plain vocabulary enumerates its symbols table; an intersection
// enumerates the intersection table and asks the symbols table for its next
// available key. Tables that cannot do what is asked of them (the
// memory-mapped table cannot be enumerated, no read-only table reports a
// next available key) are refused with INITIALIZATION_ERROR.
#ifndef SPEECH_VESKO3_DECODER_VOCABULARY_RESOURCE_H_
#define SPEECH_VESKO3_DECODER_VOCABULARY_RESOURCE_H_

#include "speech/decoder2/rescoring/rescoring_lm.h"
#include "speech/vesko3/resource/resource_builder.h"

namespace vesko {

// On success *out is a new vocabulary owned by the caller. Failures:
// INITIALIZATION_ERROR, or the status of a failed lookup unchanged.
Res BuildVocabulary(const Params& params, const ResourceManager& manager,
                    speech_decoder::Vocabulary** out);

class VocabularyResourceBuilder
    : public ResourceBuilderBase<speech_decoder::Vocabulary,
                                 const speech_decoder::Vocabulary> {
 public:
  VocabularyResourceBuilder();
};

class VocabularySessionResourceBuilder
    : public SessionResourceBuilderBase<speech_decoder::Vocabulary,
                                        const speech_decoder::Vocabulary> {
 public:
  VocabularySessionResourceBuilder();
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_DECODER_VOCABULARY_RESOURCE_H_
