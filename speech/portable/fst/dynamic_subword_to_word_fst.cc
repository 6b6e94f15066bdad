/*
 * Reads sub-word units and writes whole words, building states on demand: a state stands for the
 * text of the word read so far, and a unit either extends that text or ends the word. The
 * constructor works out which labels end a word, and NumArcs, LabelAt and IsAllowed answer from
 * that split, so the three must agree on the arcs of a state. MakeArc turns a state and a label
 * into an arc for both the arc iterator and the matcher, and may add prefixes and words to the
 * shared tables as it does.
 */
#include "speech/portable/fst/dynamic_subword_to_word_fst.h"

#include <algorithm>

#include "base/logging.h"
#include "speech/portable/fst/arc_iterator_adapter.h"

namespace speech {
namespace {

// "▁" (U+2581) in UTF-8: the mark of a word-initial piece.
constexpr char kWordStartMark[] = "\xE2\x96\x81";
constexpr size_t kWordStartMarkSize = sizeof(kWordStartMark) - 1;

bool HasWordStartMark(const std::string& text) {
  // A text shorter than the mark, even an empty one, just compares unequal, because compare clamps
  // the length.
  return text.compare(0, kWordStartMarkSize, kWordStartMark) == 0;
}

}  // namespace

DynamicSubWordToWordFstImpl::DynamicSubWordToWordFstImpl(
    const DynamicSubWordToWordFstOptions& options, const nlp_fst::SymbolTable& subwords,
    std::shared_ptr<nlp_fst::SymbolTable> words)
    : subwords_(subwords.Copy()),
      word_piece_(options.word_piece_model),
      enforce_(options.enforce_structure),
      words_(std::move(words)),
      max_word_length_(options.max_word_length) {
  CHECK(words_ != nullptr) << "words";
  if (!options.sequence_end.empty()) sequence_end_ = subwords_->Find(options.sequence_end);
  if (word_piece_) {
    CHECK(sequence_end_ != nlp_fst::kNoSymbol) << "sequence_end_ != nlp_fst::kNoSymbol";
  } else {
    separator_ = subwords_->Find(options.word_separator);
    CHECK(separator_ != nlp_fst::kNoSymbol) << "word_separator_ != nlp_fst::kNoSymbol";
  }
  const int64_t available = subwords_->AvailableKey();
  max_label_ = static_cast<Label>(available - 1);

  if (word_piece_) {
    // Label 0 never takes part, so its bit stays clear.
    word_start_bits_.assign(nlp_fst::BitmapIndex::StorageSize(available), 0);
    for (const auto& item : *subwords_) {
      const int64_t key = item.Label();
      // The sequence end gets a bit even without the mark, since it ends a word too. With marked
      // keys 1, 2, 5 and sequence end 4, num_word_starts_ becomes 4 and start_count_ 3.
      if (key > 0 && key < available && (key == sequence_end_ || HasWordStartMark(item.Symbol()))) {
        nlp_fst::BitmapIndex::Set(word_start_bits_.data(), key);
      }
    }
    // The index reads word_start_bits_ in place, so that vector must not change from here on.
    word_starts_.BuildIndex(word_start_bits_.data(), available, /*enable_select_0_index=*/false,
                            /*enable_select_1_index=*/true);
    num_word_starts_ = word_starts_.GetOnesCount();
    start_count_ = num_word_starts_ - (IsWordStart(sequence_end_) ? 1 : 0);
  }
  for (Label key : {separator_, sequence_end_}) {
    if (key >= 1 && key <= max_label_) specials_.push_back(key);
  }
  std::sort(specials_.begin(), specials_.end());
  specials_.erase(std::unique(specials_.begin(), specials_.end()), specials_.end());

  // The start state is stored under the mark itself, which leaves the key "" free for the empty
  // word that a bare mark leads to. Text() hides this by returning "" for both.
  start_ = FindState(kWordStartMark);
  if (sequence_end_ != nlp_fst::kNoLabel) end_ = FindState("</S>");

  SetType("dynamic_subword_to_word");
  // Output labels are not deterministic (most arcs write 0), so that bit is
  // left unknown.
  SetProperties(nlp_fst::kIDeterministic | nlp_fst::kILabelSorted | nlp_fst::kUnweighted |
                nlp_fst::kCyclic);
  SetInputSymbols(subwords_.get());
}

const std::string& DynamicSubWordToWordFstImpl::Text(StateId s) const {
  static const std::string* const kEmpty = new std::string();
  return s == start_ ? *kEmpty : prefixes_.FindEntry(s);
}

std::string DynamicSubWordToWordFstImpl::LabelText(Label l) const {
  return l > 0 ? subwords_->Find(l) : std::string();
}

bool DynamicSubWordToWordFstImpl::IsWordStart(Label l) const {
  // The mode is tested first because the bitmap is empty in separator mode.
  return word_piece_ && l > 0 && l <= max_label_ &&
         nlp_fst::BitmapIndex::Get(word_start_bits_.data(), l);
}

bool DynamicSubWordToWordFstImpl::IsBoundary(Label l) const {
  return l == separator_ || l == sequence_end_ || IsWordStart(l);
}

bool DynamicSubWordToWordFstImpl::IsFull(StateId s) const {
  return s != start_ && static_cast<int64_t>(Text(s).size()) >= max_word_length_;
}

DynamicSubWordToWordFstImpl::Weight DynamicSubWordToWordFstImpl::Final(StateId s) const {
  return s == start_ || s == end_ ? Weight::One() : Weight::Zero();
}

size_t DynamicSubWordToWordFstImpl::NumArcs(StateId s) const {
  if (s == end_) return 0;
  const size_t all = max_label_ > 0 ? max_label_ : 0;
  if (!enforce_) return all;
  if (s == start_) return word_piece_ ? start_count_ : all - specials_.size();
  if (IsFull(s)) return word_piece_ ? num_word_starts_ : specials_.size();
  return all;
}

size_t DynamicSubWordToWordFstImpl::NumOutputEpsilons(StateId s) const {
  const size_t narcs = NumArcs(s);
  // Comes before the test for a full state: with a limit of 0 the empty word is full, yet its arcs
  // write nothing.
  if (Text(s).empty()) return narcs;
  // A full state lists only boundary labels, each writing the word.
  if (enforce_ && IsFull(s)) return 0;
  const size_t boundaries = word_piece_ ? num_word_starts_ : specials_.size();
  // The end state has no arcs but a non-empty table text; min keeps the unsigned difference from
  // wrapping.
  return narcs - std::min(narcs, boundaries);
}

DynamicSubWordToWordFstImpl::Label DynamicSubWordToWordFstImpl::LabelAt(StateId s,
                                                                        size_t pos) const {
  if (!enforce_) return static_cast<Label>(pos + 1);
  if (s == start_) {
    if (word_piece_) {
      // The word starts without the sequence end.
      if (IsWordStart(sequence_end_) && pos >= word_starts_.Rank1(sequence_end_)) ++pos;
      return static_cast<Label>(word_starts_.Select1(pos));
    }
    Label l = static_cast<Label>(pos + 1);
    // Relies on ascending order, as each shift can bring the label up to the next special. With
    // specials 3 and 5, position 3 begins as label 4, becomes 5 and then 6.
    for (Label special : specials_) {
      if (special <= l) ++l;
    }
    return l;
  }
  if (IsFull(s)) {
    return word_piece_ ? static_cast<Label>(word_starts_.Select1(pos)) : specials_[pos];
  }
  return static_cast<Label>(pos + 1);
}

// Must accept exactly the labels LabelAt lists for the state, or the matcher and the arc iterator
// would disagree.
bool DynamicSubWordToWordFstImpl::IsAllowed(StateId s, Label l) const {
  if (l < 1 || l > max_label_ || s == end_) return false;
  if (!enforce_) return true;
  if (s == start_ && (l == separator_ || l == sequence_end_)) return false;
  if (word_piece_) {
    if (s != start_ && !IsFull(s)) return true;
    return IsWordStart(l) || l == sequence_end_;
  }
  if (!IsFull(s)) return true;
  return l == separator_ || l == sequence_end_;
}

DynamicSubWordToWordFstImpl::Arc DynamicSubWordToWordFstImpl::MakeArc(StateId s,
                                                                      Label l) const {
  Arc arc(l, 0, IsAllowed(s, l) ? Weight::One() : Weight::Zero(), start_);
  // A copy: inserting prefixes below may move the table's entries.
  const std::string text = Text(s);
  // AddSymbol returns the existing key for a known word, so building the same arc again gives the
  // same output label.
  if (IsBoundary(l) && !text.empty()) arc.olabel = static_cast<Label>(words_->AddSymbol(text));
  if (l == separator_) {
    arc.nextstate = start_;
  } else if (l == sequence_end_) {
    // Tested before IsWordStart, which also holds for the sequence end in word-piece mode.
    arc.nextstate = end_;
  } else if (IsWordStart(l)) {
    arc.nextstate = FindState(LabelText(l).substr(kWordStartMarkSize));
  } else if (static_cast<int64_t>(text.size()) < max_word_length_) {
    // The limit is checked before appending, so a word can overshoot it: at limit 4, "cat" plus a
    // 3-byte piece gives 6 bytes.
    arc.nextstate = FindState(text + LabelText(l));
  }
  // Otherwise the word under construction is dropped: back to the start.
  return arc;
}

DynamicSubWordToWordFst::DynamicSubWordToWordFst(const DynamicSubWordToWordFstOptions& options,
                                                 const nlp_fst::SymbolTable& subwords,
                                                 std::shared_ptr<nlp_fst::SymbolTable> words)
    : ImplToFst<Impl>(std::make_shared<Impl>(options, subwords, std::move(words))) {}

DynamicSubWordToWordFst::DynamicSubWordToWordFst(const DynamicSubWordToWordFst& fst,
                                                 bool /*safe*/)
    : ImplToFst<Impl>(fst) {}

void DynamicSubWordToWordFst::InitStateIterator(nlp_fst::StateIteratorData<Arc>* data) const {
  data->base = nullptr;
  // A snapshot: states discovered after this call are not covered by the iterator.
  data->nstates = GetImpl()->NumKnownStates();
}

void DynamicSubWordToWordFst::InitArcIterator(StateId s,
                                              nlp_fst::ArcIteratorData<Arc>* data) const {
  data->base = new nlp_fst::ArcIteratorAdapter<DynamicSubWordToWordFst>(*this, s);
}

nlp_fst::MatcherBase<DynamicSubWordToWordFst::Arc>* DynamicSubWordToWordFst::InitMatcher(
    nlp_fst::MatchType match_type) const {
  return new DynamicSubWordToWordFstMatcher(*this, match_type);
}

DynamicSubWordToWordFstMatcher::DynamicSubWordToWordFstMatcher(
    const DynamicSubWordToWordFst& fst, nlp_fst::MatchType match_type)
    : fst_(fst),
      match_type_(match_type),
      loop_(nlp_fst::kNoLabel, 0, Weight::One(), nlp_fst::kNoStateId),
      arc_(0, 0, Weight::One(), nlp_fst::kNoStateId) {}

DynamicSubWordToWordFstMatcher::DynamicSubWordToWordFstMatcher(
    const DynamicSubWordToWordFstMatcher& matcher, bool safe)
    : fst_(matcher.fst_, safe),
      match_type_(matcher.match_type_),
      state_(matcher.state_),
      loop_(matcher.loop_),
      arc_(matcher.arc_) {}

void DynamicSubWordToWordFstMatcher::SetState(StateId s) {
  state_ = s;
  // Makes the epsilon loop of Find(0) stay in the current state.
  loop_.nextstate = s;
  arc_found_ = loop_pending_ = false;
}

bool DynamicSubWordToWordFstMatcher::Find(Label label) {
  arc_found_ = loop_pending_ = false;
  if (label == 0) {
    loop_pending_ = true;
    return true;
  }
  const DynamicSubWordToWordFstImpl& impl = fst_.impl();
  // Refusing before MakeArc keeps disallowed labels from adding prefixes or words to the tables.
  if (!impl.IsAllowed(state_, label)) return false;
  arc_ = impl.MakeArc(state_, label);
  arc_found_ = true;
  return true;
}

void DynamicSubWordToWordFstMatcher::Next() {
  if (loop_pending_) {
    loop_pending_ = false;
  } else {
    // One step exhausts the match, since a state has at most one arc per input label.
    arc_found_ = false;
  }
}

}  // namespace speech
