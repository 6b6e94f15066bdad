/*
 * Collects scored n-grams and turns them into a constant back-off FST. AddNgramSet gathers the
 * n-grams and calls Build, which runs the steps of the utils file in a fixed order on a local
 * mutable FST and freezes the result. BuildNgramTwiddlerFst uses a short-lived builder, or copies
 * a given twiddler, and then relabels the copy in *out.
 */
#include "speech/vesko3/twiddler/ngram_twiddler_builder.h"

#include <algorithm>

#include "base/logging.h"
#include "speech/vesko3/twiddler/ngram_twiddler_builder_utils.h"

namespace vesko {

namespace {

nlp_fst::SymbolTable InitialSymbols(const nlp_fst::SymbolTable* symbols) {
  if (symbols != nullptr) return *symbols;
  nlp_fst::SymbolTable table("<unspecified>");
  table.AddSymbol("<epsilon>");
  return table;
}

}  // namespace

NgramTwiddlerBuilder::NgramTwiddlerBuilder()
    : NgramTwiddlerBuilder(nullptr, "<UNK>") {}

NgramTwiddlerBuilder::NgramTwiddlerBuilder(const nlp_fst::SymbolTable* symbols,
                                           const std::string& unknown_symbol)
    : symbols_(InitialSymbols(symbols)),
      unknown_symbol_(unknown_symbol) {
  symbols_.AddSymbol(unknown_symbol_, symbols_.AvailableKey());
}

// The n-grams stay in ngrams_ across calls, so a second set is built together with the first, and
// a word sequence listed in both fails the build.
Res NgramTwiddlerBuilder::AddNgramSet(const NgramTwiddlerNgramSet& ngram_set) {
  for (const NgramTwiddlerNgram& ngram : ngram_set.ngram()) {
    std::vector<int32_t> words;
    words.reserve(ngram.word_size());
    for (const int64_t word : ngram.word()) {
      // Keeps the low 32 bits: 2^32 + 5 becomes word 5.
      words.push_back(static_cast<int32_t>(static_cast<uint32_t>(word)));
    }
    ngrams_.emplace_back(std::move(words), static_cast<double>(ngram.score()));
  }
  return Build();
}

Res NgramTwiddlerBuilder::Build() {
  // Puts n-grams with a common prefix side by side and a prefix before its extensions, {5} before
  // {5, 6}. AddNgramsToTwiddlerFst needs this, as it compares each n-gram only with the one
  // before.
  std::sort(ngrams_.begin(), ngrams_.end());
  nlp_fst::StdVectorFst fst;
  const int start = fst.AddState();
  fst.SetStart(start);
  fst.SetFinal(start, nlp_fst::StdArc::Weight::One());
  RETURN_IF_ERROR(AddNgramsToTwiddlerFst(ngrams_, symbols_, &fst));
  AddTwiddlerBackoffArcs(&fst);
  // The back-off arcs were appended behind the word arcs. Sorting moves label 0 to the front, and
  // the sentence boundary step fails on an unsorted FST.
  nlp_fst::ArcSort(&fst, nlp_fst::StdILabelCompare());
  RETURN_IF_ERROR(AddTwiddlerSentenceBoundaries(&fst, symbols_, start));
  RETURN_IF_ERROR(RemoveBackoffOnlyStates(&fst));
  // Assigned only after every step succeeded, which is what keeps the old twiddler on an error.
  const_twiddler_ = std::make_unique<nlp_fst::StdConstFst>(fst);
  return Res();
}

Res BuildNgramTwiddlerFst(const NgramTwiddlerNgramSet& ngrams,
                          const speech_decoder::Vocabulary* vocabulary,
                          const nlp_fst::StdFst* twiddler,
                          nlp_fst::StdMutableFst* out) {
  if (twiddler != nullptr) {
    if (vocabulary == nullptr) {
      return Res(INITIALIZATION_ERROR,
                 "Calling BuildNgramTwiddlerFst with an already created "
                 "Twiddler and no vocabulary will lead to an unnecessary copy.");
    }
    *out = *twiddler;
  } else {
    NgramTwiddlerBuilder builder;
    RETURN_IF_ERROR(builder.AddNgramSet(ngrams));
    CHECK(builder.const_twiddler() != nullptr)
        << "'const_twiddler_.get()' Must be non NULL";
    *out = *builder.const_twiddler();
  }
  if (vocabulary != nullptr) {
    const auto& pairs = vocabulary->LabelPairs();
    nlp_fst::Relabel(out, pairs, pairs);
    // New labels can break the arc order: with the pairs (1, 2) and (2, 1), arcs 1 and 2 become 2
    // and 1.
    nlp_fst::ArcSort(out, nlp_fst::StdILabelCompare());
    // OpenFst records relabelling problems on the FST, not in a result.
    if (out->Properties(nlp_fst::kError, false) != 0) {
      // By now *out has been overwritten, so this error does not leave it untouched.
      return Res(INITIALIZATION_ERROR, "Relabelling the twiddler FST failed.");
    }
  }
  return Res();
}

}  // namespace vesko
