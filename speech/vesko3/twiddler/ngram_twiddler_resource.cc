/*
 * Builds twiddler FSTs, singly or as a map by key, from parameters that name their inputs. Both
 * build functions check that their extension is present, fetch the named resources from the
 * manager, and then either copy an FST as it is or pass it with a vocabulary to
 * BuildNgramTwiddlerFst. The two constructors at the end register these functions with the session
 * resource framework.
 */
#include "speech/vesko3/twiddler/ngram_twiddler_resource.h"

#include <utility>

#include "absl/strings/str_cat.h"

#include "speech/vesko3/twiddler/ngram_twiddler_builder.h"
#include "speech/vesko3/twiddler/ngram_twiddler_map_params.pb.h"
#include "speech/vesko3/twiddler/ngram_twiddler_params.pb.h"

namespace vesko {

// On success *out receives a new heap object for the caller to own; an error return leaves it
// untouched. When both an FST and n-grams are given, the FST wins.
Res BuildNgramTwiddlerResource(const Params& params,
                               const ResourceManager& manager,
                               nlp_fst::StdFst** out) {
  if (!params.HasExtension(NgramTwiddlerParams::id)) {
    return Res(INITIALIZATION_ERROR,
               "Invalid params - does not contain NgramTwiddlerParams");
  }
  const NgramTwiddlerParams& p = params.GetExtension(NgramTwiddlerParams::id);
  if (p.twiddler_fst_ref().empty() && p.twiddler_ngrams().ngram_size() == 0) {
    return Res(INITIALIZATION_ERROR,
               "Twiddler does not have a twiddler_fst_ref or a set of ngrams "
               "to twiddle.");
  }
  const speech_decoder::Vocabulary* vocabulary = nullptr;
  if (!p.vocabulary_ref().empty()) {
    RETURN_IF_ERROR(manager.GetResource(p.vocabulary_ref(), &vocabulary));
  }
  const nlp_fst::StdFst* fst = nullptr;
  if (!p.twiddler_fst_ref().empty()) {
    RETURN_IF_ERROR(manager.GetResource(p.twiddler_fst_ref(), &fst));
  }
  // Without a vocabulary there is nothing to relabel, so the arcs keep their order and the n-grams
  // are not looked at.
  if (fst != nullptr && vocabulary == nullptr) {
    // Shares the other resource's data.
    *out = fst->Copy();
    return Res();
  }
  // A null fst means building from the n-grams, otherwise fst is the source to relabel. built is
  // local, so a heap copy is handed out.
  nlp_fst::StdVectorFst built;
  RETURN_IF_ERROR(
      BuildNgramTwiddlerFst(p.twiddler_ngrams(), vocabulary, fst, &built));
  *out = built.Copy();
  return Res();
}

Res BuildNgramTwiddlerMapResource(const Params& params,
                                  const ResourceManager& manager,
                                  NgramTwiddlerMap** out) {
  if (!params.HasExtension(NgramTwiddlerMapParams::id)) {
    return Res(INITIALIZATION_ERROR,
               "Invalid params - does not contain NgramTwiddlerMapParams");
  }
  const NgramTwiddlerMapParams& p =
      params.GetExtension(NgramTwiddlerMapParams::id);
  if (p.twiddler_fst_map_ref().empty()) {
    return Res(INITIALIZATION_ERROR,
               "NgramTwiddlerMapParams.twiddler_fst_map_ref is empty.");
  }
  const NgramTwiddlerVocabularyMap* vocabularies = nullptr;
  if (!p.vocabulary_map_ref().empty()) {
    RETURN_IF_ERROR(manager.GetResource(p.vocabulary_map_ref(), &vocabularies));
  }
  const NgramTwiddlerFstMap* fsts = nullptr;
  RETURN_IF_ERROR(manager.GetResource(p.twiddler_fst_map_ref(), &fsts));
  // Held by unique_ptr so that an error return inside the loop frees the entries made so far.
  auto twiddlers = std::make_unique<NgramTwiddlerMap>();
  for (const auto& [key, fst] : *fsts) {
    if (fst == nullptr) {
      return Res(INITIALIZATION_ERROR,
                 absl::StrCat("Twiddler FST map holds no FST under key \"",
                              key, "\"."));
    }
    const speech_decoder::Vocabulary* vocabulary = nullptr;
    // A key that is absent from the vocabulary map, or that holds a null vocabulary there, falls
    // through to the plain copy.
    if (vocabularies != nullptr) {
      const auto it = vocabularies->find(key);
      if (it != vocabularies->end()) vocabulary = it->second.get();
    }
    if (vocabulary != nullptr) {
      // The entry is created empty and filled in place; if that fails, the whole map is dropped
      // with it.
      nlp_fst::StdVectorFst& entry = (*twiddlers)[key];
      RETURN_IF_ERROR(BuildNgramTwiddlerFst(NgramTwiddlerNgramSet(), vocabulary,
                                            fst.get(), &entry));
    } else {
      twiddlers->emplace(key, nlp_fst::StdVectorFst(*fst));
    }
  }
  *out = twiddlers.release();
  return Res();
}

NgramTwiddlerSessionResourceBuilder::NgramTwiddlerSessionResourceBuilder()
    : SessionResourceBuilderBase(
          "NgramTwiddler",
          SessionFactory<nlp_fst::StdFst>(&BuildNgramTwiddlerResource)) {}

NgramTwiddlerMapSessionResourceBuilder::NgramTwiddlerMapSessionResourceBuilder()
    : SessionResourceBuilderBase(
          "NgramTwiddlerMap",
          SessionFactory<NgramTwiddlerMap>(&BuildNgramTwiddlerMapResource)) {}

}  // namespace vesko
