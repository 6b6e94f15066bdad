// speech::DynamicSubWordToWordFst ("dynamic_subword_to_word"): a sub-word to
// word FST whose arcs are computed each time they are asked for; it keeps
// nothing but its table of word prefixes. It reads sub-word units (keys of
// the sub-word table, its input symbols) and writes the key of a word of the
// word table (no output symbols) when a word ends: on the separator, on the
// sequence end, and, with word-piece units, on each word-initial piece
// (text starting with "▁", U+2581). Every listed arc weighs One; the start
// state and the end state (after the sequence end) are the final ones.
//
// States are word prefixes: text(s) is "" for the start state and the
// state's prefix otherwise. Labels run from 1 to K = AvailableKey() - 1 of
// the sub-word table. A state is full when it is not the start state and its
// text has at least max_word_length bytes; with enforce_structure a full
// state only ends the word, the start state neither ends one nor (in
// separator mode) takes a boundary unit, and without it every label is
// allowed everywhere but the end state.
//
// DynamicSubWordToWordFstMatcher matches input labels only: Find(l) is one
// allowed-test and one arc construction; Find(0) gives the implicit epsilon
// loop.
//
// Listing arcs and matching add prefixes to the table and words to the word
// table: one FST and its copies (which share both) must not be used by two
// threads at once. The FST cannot be written.
#ifndef SPEECH_PORTABLE_FST_DYNAMIC_SUBWORD_TO_WORD_FST_H_
#define SPEECH_PORTABLE_FST_DYNAMIC_SUBWORD_TO_WORD_FST_H_

#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "speech/portable/fst/nlp_fst.h"

namespace speech {

struct DynamicSubWordToWordFstOptions {
  bool word_piece_model = false;
  std::string word_separator;  // unused in word-piece mode
  std::string sequence_end;
  int32_t max_word_length = INT_MAX;  // bytes of UTF-8 text
  bool enforce_structure = true;
};

class DynamicSubWordToWordFstImpl : public nlp_fst::internal::FstImpl<nlp_fst::StdArc> {
 public:
  using Arc = nlp_fst::StdArc;
  using StateId = Arc::StateId;
  using Label = Arc::Label;
  using Weight = Arc::Weight;

  // subwords is copied (sharing its symbol data) and asked for its
  // AvailableKey, so it must not be a read-only table; words must not be
  // null. The sequence end must be a symbol
  // in word-piece mode, the separator otherwise.
  DynamicSubWordToWordFstImpl(const DynamicSubWordToWordFstOptions& options,
                              const nlp_fst::SymbolTable& subwords,
                              std::shared_ptr<nlp_fst::SymbolTable> words);

  StateId Start() const { return start_; }
  StateId End() const { return end_; }
  Weight Final(StateId s) const;
  size_t NumArcs(StateId s) const;
  size_t NumInputEpsilons(StateId) const { return 0; }
  size_t NumOutputEpsilons(StateId s) const;
  // The states discovered so far.
  StateId NumKnownStates() const { return prefixes_.Size(); }

  bool IsAllowed(StateId s, Label l) const;
  Arc MakeArc(StateId s, Label l) const;
  // The label of the arc at position pos < NumArcs(s).
  Label LabelAt(StateId s, size_t pos) const;

  bool IsFull(StateId s) const;
  bool IsWordStart(Label l) const;
  const std::string& Text(StateId s) const;
  Label max_label() const { return max_label_; }

 private:
  using PrefixTable = nlp_fst::CompactHashBiTable<StateId, std::string, std::hash<std::string>>;

  StateId FindState(const std::string& text) const { return prefixes_.FindId(text); }
  // The label's text; "" for a key the sub-word table lacks.
  std::string LabelText(Label l) const;
  bool IsBoundary(Label l) const;
  // Separator and sequence end, once each, ascending.
  const std::vector<Label>& Specials() const { return specials_; }

  std::unique_ptr<nlp_fst::SymbolTable> subwords_;
  bool word_piece_;
  bool enforce_;
  Label separator_ = nlp_fst::kNoLabel;
  Label sequence_end_ = nlp_fst::kNoLabel;
  std::vector<uint64_t> word_start_bits_;
  nlp_fst::BitmapIndex word_starts_;
  size_t num_word_starts_ = 0;  // set bits, the sequence end included
  size_t start_count_ = 0;      // word-start labels other than the sequence end
  Label max_label_;
  std::shared_ptr<nlp_fst::SymbolTable> words_;
  mutable PrefixTable prefixes_;
  int32_t max_word_length_;
  StateId start_;
  StateId end_ = nlp_fst::kNoStateId;
  std::vector<Label> specials_;
};

class DynamicSubWordToWordFst : public nlp_fst::ImplToFst<DynamicSubWordToWordFstImpl> {
 public:
  using Arc = nlp_fst::StdArc;
  using StateId = Arc::StateId;
  using Label = Arc::Label;
  using Weight = Arc::Weight;
  using Impl = DynamicSubWordToWordFstImpl;

  DynamicSubWordToWordFst(const DynamicSubWordToWordFstOptions& options,
                          const nlp_fst::SymbolTable& subwords,
                          std::shared_ptr<nlp_fst::SymbolTable> words);
  // Shares the implementation whatever safe says (see above).
  DynamicSubWordToWordFst(const DynamicSubWordToWordFst& fst, bool safe = false);

  DynamicSubWordToWordFst* Copy(bool safe = false) const override {
    return new DynamicSubWordToWordFst(*this, safe);
  }
  void InitStateIterator(nlp_fst::StateIteratorData<Arc>* data) const override;
  void InitArcIterator(StateId s, nlp_fst::ArcIteratorData<Arc>* data) const override;
  nlp_fst::MatcherBase<Arc>* InitMatcher(nlp_fst::MatchType match_type) const override;

  const Impl& impl() const { return *GetImpl(); }
};

class DynamicSubWordToWordFstMatcher : public nlp_fst::MatcherBase<nlp_fst::StdArc> {
 public:
  using Arc = nlp_fst::StdArc;
  using StateId = Arc::StateId;
  using Label = Arc::Label;
  using Weight = Arc::Weight;

  DynamicSubWordToWordFstMatcher(const DynamicSubWordToWordFst& fst,
                                 nlp_fst::MatchType match_type);
  DynamicSubWordToWordFstMatcher(const DynamicSubWordToWordFstMatcher& matcher,
                                 bool safe = false);

  DynamicSubWordToWordFstMatcher* Copy(bool safe = false) const override {
    return new DynamicSubWordToWordFstMatcher(*this, safe);
  }
  nlp_fst::MatchType Type(bool /*test*/) const override {
    return match_type_ == nlp_fst::MATCH_INPUT ? nlp_fst::MATCH_INPUT : nlp_fst::MATCH_NONE;
  }
  void SetState(StateId s) override;
  bool Find(Label label) override;
  bool Done() const override { return !loop_pending_ && !arc_found_; }
  const Arc& Value() const override { return loop_pending_ ? loop_ : arc_; }
  void Next() override;
  const nlp_fst::Fst<Arc>& GetFst() const override { return fst_; }
  uint64_t Properties(uint64_t props) const override { return props; }
  Weight Final(StateId s) const override { return fst_.Final(s); }
  ssize_t Priority(StateId s) override { return fst_.NumArcs(s); }

 private:
  DynamicSubWordToWordFst fst_;
  nlp_fst::MatchType match_type_;
  StateId state_ = nlp_fst::kNoStateId;
  bool arc_found_ = false;
  bool loop_pending_ = false;
  Arc loop_;
  Arc arc_;
};

}  // namespace speech

namespace fst {

// Positions 0 .. NumArcs(s)-1; the arc at a position is computed anew each
// time it is read.
template <>
class ArcIterator<speech::DynamicSubWordToWordFst> {
 public:
  using Arc = StdArc;
  using StateId = Arc::StateId;

  ArcIterator(const speech::DynamicSubWordToWordFst& fst, StateId s)
      : impl_(&fst.impl()), s_(s), narcs_(impl_->NumArcs(s)) {}

  bool Done() const { return pos_ >= narcs_; }
  const Arc& Value() const {
    arc_ = impl_->MakeArc(s_, impl_->LabelAt(s_, pos_));
    return arc_;
  }
  void Next() { ++pos_; }
  size_t Position() const { return pos_; }
  void Reset() { pos_ = 0; }
  void Seek(size_t a) { pos_ = a; }
  uint8 Flags() const { return kArcValueFlags; }
  void SetFlags(uint8, uint8) {}

 private:
  const speech::DynamicSubWordToWordFstImpl* impl_;
  StateId s_;
  size_t narcs_;
  size_t pos_ = 0;
  mutable Arc arc_;
};

}  // namespace fst

#endif  // SPEECH_PORTABLE_FST_DYNAMIC_SUBWORD_TO_WORD_FST_H_
