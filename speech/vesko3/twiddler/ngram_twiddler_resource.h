// The twiddler session resources.
//
// "NgramTwiddler" (NgramTwiddlerParams): one twiddler FST, built from the
// parameters' n-grams or taken from the FST resource twiddler_fst_ref, and
// relabelled through the vocabulary vocabulary_ref when one is named.
// Stored as std::shared_ptr<const nlp_fst::StdFst>.
//
// "NgramTwiddlerMap" (NgramTwiddlerMapParams): twiddler FSTs by key, copied
// from the FST map twiddler_fst_map_ref; an FST whose key the vocabulary map
// vocabulary_map_ref holds is relabelled through that vocabulary. Stored as
// std::shared_ptr<const NgramTwiddlerMap>. The input maps are resources of
// the types NgramTwiddlerFstMap and NgramTwiddlerVocabularyMap.
#ifndef SPEECH_VESKO3_TWIDDLER_NGRAM_TWIDDLER_RESOURCE_H_
#define SPEECH_VESKO3_TWIDDLER_NGRAM_TWIDDLER_RESOURCE_H_

#include <map>
#include <memory>
#include <string>

#include "speech/common/status.h"
#include "speech/decoder2/rescoring/rescoring_lm.h"
#include "speech/portable/fst/nlp_fst.h"
#include "speech/vesko3/resource/resource_builder.h"

namespace vesko {

// Keys are compared byte by byte.
using NgramTwiddlerMap = std::map<std::string, nlp_fst::StdVectorFst>;
using NgramTwiddlerFstMap =
    std::map<std::string, std::unique_ptr<const nlp_fst::StdFst>>;
using NgramTwiddlerVocabularyMap =
    std::map<std::string, std::unique_ptr<speech_decoder::Vocabulary>>;

Res BuildNgramTwiddlerResource(const Params& params,
                               const ResourceManager& manager,
                               nlp_fst::StdFst** out);
Res BuildNgramTwiddlerMapResource(const Params& params,
                                  const ResourceManager& manager,
                                  NgramTwiddlerMap** out);

class NgramTwiddlerSessionResourceBuilder
    : public SessionResourceBuilderBase<nlp_fst::StdFst, const nlp_fst::StdFst> {
 public:
  NgramTwiddlerSessionResourceBuilder();
};

class NgramTwiddlerMapSessionResourceBuilder
    : public SessionResourceBuilderBase<NgramTwiddlerMap, const NgramTwiddlerMap> {
 public:
  NgramTwiddlerMapSessionResourceBuilder();
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_TWIDDLER_NGRAM_TWIDDLER_RESOURCE_H_
