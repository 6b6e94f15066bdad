/*
 * Turns a pronunciation dictionary into L or, given a context transducer, into CL, together with
 * the word map and the symbol tables that name their labels. Init checks the options and creates
 * the builder; Compile has it filled and shaped, copies the results out, and then works on those
 * copies: it erases the disambiguation symbols, composes, completes the word map and may relabel
 * for lookahead. BuildLexicon success releases the builder, so another Compile needs another Init.
 * The two symbol tables are members that change along the way, so what a lookup finds depends on
 * the step.
 */
#include "speech/portable/fst/decoder_graph/lexicon_transducer_compiler.h"

#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "base/logging.h"
#include "speech/portable/fst/decoder_graph/lexicon_compiler_fst_ops.h"
#include "speech/portable/fst/decoder_graph/min_lexicon_transducer.h"

namespace speech {
namespace {

using nlp_fst::StdArc;

// Serves as separator and as both prefixes, giving names like "w___1", "___w" and "___1".
constexpr char kNamePiece[] = "___";

// Every output label on L's arcs, without epsilon.
std::set<LexiconTransducerCompiler::Label> OutputLabels(const nlp_fst::StdVectorFst& fst) {
  std::set<LexiconTransducerCompiler::Label> labels;
  for (int s = 0; s < fst.NumStates(); ++s) {
    for (nlp_fst::ArcIterator<nlp_fst::StdVectorFst> it(fst, s); !it.Done(); it.Next()) {
      if (it.Value().olabel != 0) labels.insert(it.Value().olabel);
    }
  }
  return labels;
}

}  // namespace

// The minimal builder is chosen only when compact_lexicon and determinize_cl are both on. Several
// steps below branch on this, because that builder is not passed through the Determinize calls
// made here.
LexiconTransducerCompiler::LexiconTransducerCompiler(
    const nlp_fst::SymbolTable& word_symbols, const nlp_fst::SymbolTable& phone_symbols,
    const PronDict* prontable, const nlp_fst::StdFst* context,
    const LexiconTransducerCompilerOptions& options)
    : word_symbols_(word_symbols),
      phonelist_(phone_symbols),
      options_(options),
      prontable_(prontable),
      context_(context),
      use_minimal_builder_(options.params.compact_lexicon() &&
                           options.params.determinize_cl()) {
  CHECK(prontable != nullptr) << "'prontable' Must be non NULL";
  // A phone named "*" gets no monophone word; without this entry BuildMonophoneMap would demand a
  // "*.monophone" symbol.
  const int64_t star = phonelist_.Find("*");
  if (star != nlp_fst::kNoSymbol) excluded_phones_.insert(static_cast<Label>(star));
}

LexiconTransducerCompiler::~LexiconTransducerCompiler() = default;

LexiconTransducerOptions LexiconTransducerCompiler::MakeLexiconOptions() const {
  const LexiconTransducerParams& params = options_.params;
  LexiconTransducerOptions options;
  options.unique_pronunciations = params.unique_pronunciations();
  options.use_disambiguation = params.use_disambiguation();
  options.word_sync_disambiguation = params.word_sync_disambiguation();
  options.weighted_pronunciations = params.weighted_pronunciations();
  options.composed_word_delimiter = params.composed_word_delimiter();
  options.unique_pronunciation_separator = kNamePiece;
  options.word_disambiguation_prefix = kNamePiece;
  options.disambiguation_prefix = kNamePiece;
  return options;
}

std::unique_ptr<LexiconTransducer> LexiconTransducerCompiler::CreateLexiconTransducer()
    const {
  const LexiconTransducerParams& params = options_.params;
  if (use_minimal_builder_) {
    return std::make_unique<MinLexiconTransducer>(MakeLexiconOptions(), word_symbols_,
                                                  phonelist_, params.epsilon_free_l(),
                                                  params.word_penalty());
  }
  return std::make_unique<LexiconTransducer>(MakeLexiconOptions(), word_symbols_,
                                             phonelist_, params.word_penalty());
}

Status LexiconTransducerCompiler::AddPronunciations(LexiconTransducer* builder) {
  return builder->AddDictionary(*prontable_);
}

// Refuses option sets that contradict each other before anything is built, so an error here costs
// no compile time. Must succeed before Compile, which stops fatally without a builder.
Status LexiconTransducerCompiler::Init() {
  const LexiconTransducerParams& params = options_.params;
  // These are the same two options that select the minimal builder, so epsilon_free_l is accepted
  // only with it.
  if (params.epsilon_free_l() && !(params.compact_lexicon() && params.determinize_cl())) {
    return Status(FST_MISMATCH,
                  "invalid LexiconTransducerCompilerOptions: epsilon_free_l requires "
                  "compact_lexicon and determinize_cl");
  }
  if (!params.build_closure() &&
      (!params.closure_silence().empty() || options_.optional_silence != nullptr)) {
    return Status(FST_MISMATCH,
                  "invalid LexiconTransducerCompilerOptions: closure_silence and "
                  "optional_silence require build_closure");
  }
  if (params.add_monophones() && !use_minimal_builder_) {
    return Status(FST_MISMATCH,
                  "AddMonophone() method only implemented for MinLexiconTransducer "
                  "subclass.");
  }
  if (params.add_monophones() && !params.build_closure()) {
    return Status(FST_MISMATCH,
                  "AddMonophones needs to be called after BuildClosure(nullptr, "
                  "closure_symbol).");
  }
  // The first free phone key, read before the builder adds any disambiguation symbol. With phone
  // keys 0 to 4 the base is 5, and each label from 5 up in L is a disambiguation symbol.
  disambiguate_base_ = static_cast<Label>(phonelist_.AvailableKey());
  lexicon_compiler_ = CreateLexiconTransducer();
  return Status::OK();
}

// Phone "a" needs a word "a.monophone" in the word table. Epsilon and the excluded phones are
// skipped, and the first phone without such a word ends the build with an error.
Status LexiconTransducerCompiler::BuildMonophoneMap(
    LexiconTransducer::MonophoneMap* monophones) const {
  for (const auto& it : phonelist_) {
    const Label phone = static_cast<Label>(it.Label());
    if (phone == 0 || excluded_phones_.count(phone) > 0) continue;
    const std::string symbol = it.Symbol();
    const std::string name =
        symbol.empty() || symbol == "<epsilon>" ? "" : symbol + ".monophone";
    const int64_t word = word_symbols_.Find(name);
    if (word == nlp_fst::kNoSymbol) {
      return Status(FST_MISMATCH, absl::StrCat("Monophone '", name, "' for phone '", symbol,
                                               "' missing from symbol table."));
    }
    (*monophones)[phone] = static_cast<Label>(word);
  }
  return Status::OK();
}

// Applies the structure options in a fixed order: closure, epsilon removal, determinization,
// monophones, start silence, label push. Phone names are looked up in phonelist_, which has not
// yet taken over the builder's disambiguation symbols at this point.
Status LexiconTransducerCompiler::ApplyLexiconOptions(
    const LexiconTransducer::MonophoneMap& monophones) {
  const LexiconTransducerParams& params = options_.params;
  LexiconTransducer* builder = lexicon_compiler_.get();
  if (params.build_closure()) {
    // 0 tells BuildClosure to add no labelled closure arc.
    Label closure_label = 0;
    if (!params.closure_silence().empty()) {
      const int64_t key = phonelist_.Find(params.closure_silence());
      if (key == nlp_fst::kNoSymbol) {
        return Status(MISSING_PHONE, absl::StrCat("Unknown symbol for closure_silence = ",
                                                  params.closure_silence()));
      }
      closure_label = static_cast<Label>(key);
    }
    RETURN_IF_ERROR(builder->BuildClosure(options_.optional_silence, closure_label,
                                          params.optional_end_silence(),
                                          params.allow_epsilon_closure()));
  }
  if (params.epsilon_remove_lexicon()) builder->RemoveEpsilons();
  if (!use_minimal_builder_ && params.determinize_cl()) {
    // When this runs compact_lexicon is off, since both options together select the minimal
    // builder, so L is determinized here without minimization.
    RETURN_IF_ERROR(builder->Determinize(false, params.compact_lexicon()));
  }
  if (params.add_monophones()) RETURN_IF_ERROR(builder->AddMonophones(monophones));
  if (!params.optional_start_silence().empty()) {
    const int64_t key = phonelist_.Find(params.optional_start_silence());
    if (key == nlp_fst::kNoSymbol) {
      return Status(MISSING_PHONE, absl::StrCat("Unknown symbol for optional_start_silence = ",
                                                params.optional_start_silence()));
    }
    // The minimal builder gets copies of the start arcs in place of an epsilon bypass, so this
    // step brings no epsilon input into its L.
    builder->AddOptionalStartSilence(static_cast<Label>(key), use_minimal_builder_);
  }
  // Sees L with its start silence but before the word labels are pushed.
  PostProcessLexicon(builder);
  if (params.push_word_labels_to_end()) RETURN_IF_ERROR(builder->PushWordLabelsToEnd());
  return Status::OK();
}

Status LexiconTransducerCompiler::BuildLexicon(
    const LexiconTransducer::MonophoneMap& monophones) {
  LexiconTransducer* builder = lexicon_compiler_.get();
  RETURN_IF_ERROR(AddPronunciations(builder));
  // Must come after the last pronunciation, so that the word map is complete, and before any
  // structure operation, which would stop fatally.
  builder->Initialize();
  if (!use_minimal_builder_ && options_.params.compact_lexicon()) {
    // Runs before the closure adds cycles. With labels and weights encoded, only arcs that agree
    // in input, output and weight are merged, so paths with different word labels are no conflict.
    RETURN_IF_ERROR(builder->Determinize(true, true));
  }
  RETURN_IF_ERROR(ApplyLexiconOptions(monophones));
  lexicon_fst_ = std::make_unique<nlp_fst::StdVectorFst>(builder->fst());
  word_map_ = builder->word_map_fst();
  // L and the word map use labels the builder added, such as those of composed words or "w___1",
  // and only the builder's tables can name them.
  word_symbols_ = builder->word_symbols();
  phonelist_ = builder->phone_symbols();
  return Status::OK();
}

Status LexiconTransducerCompiler::Compile() {
  CHECK(lexicon_compiler_ != nullptr);
  const LexiconTransducerParams& params = options_.params;
  LexiconTransducer::MonophoneMap monophones;
  // Has to run before BuildLexicon replaces phonelist_; afterwards a symbol like "___1" would
  // count as a phone and need a "___1.monophone" word.
  if (params.add_monophones()) RETURN_IF_ERROR(BuildMonophoneMap(&monophones));
  RETURN_IF_ERROR(BuildLexicon(monophones));
  lexicon_compiler_.reset();
  if (lexicon_fst_ == nullptr) {
    return Status(FST_MISMATCH, "Lexicon FST construction failed");
  }
  nlp_fst::StdVectorFst* lexicon = lexicon_fst_.get();

  std::set<Label> lexicon_words;
  // Taken before the compositions, which change the lexicon in place, and only when the check
  // after the context composition will use it.
  if (params.verify_cl() && context_ != nullptr) lexicon_words = OutputLabels(*lexicon);

  // Disambiguation symbols have kept homophones apart while L was reshaped and now become epsilon.
  // With base 5, an arc 5:0 turns into 0:0, while an arc 2:w stays as it is.
  if (params.use_disambiguation()) {
    CHECK_GE(disambiguate_base_, 0);
    for (int s = 0; s < lexicon->NumStates(); ++s) {
      for (nlp_fst::MutableArcIterator<nlp_fst::StdVectorFst> it(lexicon, s); !it.Done();
           it.Next()) {
        StdArc arc = it.Value();
        if (arc.ilabel < disambiguate_base_) continue;
        arc.ilabel = 0;
        it.SetValue(arc);
      }
    }
  } else {
    // Without disambiguation the builder must not have added a phone symbol, so the next free key
    // is unchanged.
    CHECK_EQ(disambiguate_base_, phonelist_.AvailableKey());
  }

  // Works on real phones only, as the disambiguation labels are gone by now.
  if (options_.phonology_transducer != nullptr) {
    lexicon_compiler_fst_ops::ComposePhonology(*options_.phonology_transducer, lexicon);
  }
  // Composing with the context on the left matches on the lexicon's input labels, hence the sort.
  // It must follow the two steps above, which can change those labels.
  if (context_ != nullptr || params.ilabel_sort()) {
    nlp_fst::ArcSort(lexicon, nlp_fst::ILabelCompare<StdArc>());
  }
  if (context_ != nullptr) {
    lexicon_compiler_fst_ops::ComposeContext(*context_, lexicon);
    if (params.verify_cl()) RETURN_IF_ERROR(CheckWordInventory(lexicon_words));
  }

  if (word_map_.Start() != nlp_fst::kNoStateId) {
    const auto start = word_map_.Start();
    // Monophone words never pass through the labeler, so each is added here as a word that maps to
    // itself.
    for (const auto& [phone, word] : monophones) {
      word_map_.AddArc(start, StdArc(word, word, StdArc::Weight::One(), start));
    }
    // The arcs just added break the output label order.
    nlp_fst::ArcSort(&word_map_, nlp_fst::OLabelCompare<StdArc>());
  }
  PostProcessWordMap(&word_map_);

  if (params.label_lookahead()) {
    BuildLookAhead();
    // From here the lookahead version is the result, and CLfst returns it instead.
    lexicon_fst_.reset();
  }
  return Status::OK();
}

// Compares output labels before and after the context composition. A word disappears when none of
// its phone sequences can be matched by the context; each such word is logged before the error is
// returned.
Status LexiconTransducerCompiler::CheckWordInventory(
    const std::set<Label>& lexicon_words) const {
  const std::set<Label> cl_words = OutputLabels(*lexicon_fst_);
  std::vector<Label> missing;
  for (const Label word : lexicon_words) {
    if (cl_words.count(word) == 0) missing.push_back(word);
  }
  if (missing.empty()) return Status::OK();
  LOG(ERROR) << "Word inventory in CL transducer is smaller than word inventory in L "
                "vocabulary. There are "
             << missing.size() << " missing symbols: ";
  for (const Label word : missing) LOG(ERROR) << word_symbols_.Find(word);
  return Status(FST_MISMATCH, "CL contains fewer words than L");
}

// Moves CL to new output labels and brings the word table and the word map along, so that all
// three keep agreeing. With the pairs (3, 1) and (4, 2), the word that had label 3 is found under
// 1 and the word that had 4 under 2.
void LexiconTransducerCompiler::BuildLookAhead() {
  lexicon_compiler_fst_ops::LabelPairs pairs;
  lookahead_cl_ = lexicon_compiler_fst_ops::MakeOLabelLookAhead(*lexicon_fst_, &pairs);
  // Epsilon maps to itself; the explicit pair keeps its symbol in the new table and its arcs in
  // the word map.
  pairs.emplace_back(0, 0);
  const std::string name = word_symbols_.Name();
  nlp_fst::SymbolTable relabeled(name.empty() ? "" : "relabeled_" + name);
  for (const auto& [old_label, new_label] : pairs) {
    const std::string symbol = word_symbols_.Find(old_label);
    // Labels without a text are left out, and a word without a pair does not reach the new table
    // at all.
    if (!symbol.empty()) relabeled.AddSymbol(symbol, new_label);
  }
  // Replaced only after the loop, which still reads the old names from it.
  word_symbols_ = relabeled;
  // Words that CL lost have no pair; their old labels may be new labels of
  // other words, so their word-map arcs go (CL cannot emit them anyway).
  std::set<Label> kept;
  for (const auto& pair : pairs) kept.insert(pair.first);
  for (int s = 0; s < word_map_.NumStates(); ++s) {
    // The arcs to keep are copied out first, because DeleteArcs clears the whole state.
    std::vector<StdArc> arcs;
    for (nlp_fst::ArcIterator<nlp_fst::StdVectorFst> it(word_map_, s); !it.Done(); it.Next()) {
      if (kept.count(it.Value().ilabel) > 0) arcs.push_back(it.Value());
    }
    word_map_.DeleteArcs(s);
    for (const StdArc& arc : arcs) word_map_.AddArc(s, arc);
  }
  lexicon_compiler_fst_ops::RelabelInput(&word_map_, pairs);
  nlp_fst::ArcSort(&word_map_, nlp_fst::OLabelCompare<StdArc>());
}

// Null until a lexicon has been built. The object stays owned by the compiler, so callers must not
// delete it.
const nlp_fst::StdFst* LexiconTransducerCompiler::CLfst() const {
  if (lookahead_cl_ != nullptr) return lookahead_cl_.get();
  return lexicon_fst_.get();
}

}  // namespace speech
