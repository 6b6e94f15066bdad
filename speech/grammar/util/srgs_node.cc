#include "speech/grammar/util/srgs_node.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "base/logging.h"

namespace speech {
namespace {

using Arc = SrgsNode::Arc;
using StateId = SrgsNode::StateId;
using Weight = SrgsNode::Weight;

// Probabilities below this count as this (its cost is 11.512925).
constexpr double kMinProbability = 1e-5;

float CostOf(double probability) {
  return static_cast<float>(-std::log(std::max(probability, kMinProbability)));
}

void AddEpsilon(nlp_fst::StdMutableFst* fst, StateId from, StateId to, Weight weight) {
  fst->AddArc(from, Arc(0, 0, weight, to));
}

// The words of a text: the pieces between spaces, double quotes, tabs and
// newlines, empty pieces dropped.
std::vector<std::string> SplitWords(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (c == ' ' || c == '"' || c == '\t' || c == '\n') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

}  // namespace

// --- SrgsBranchNode --------------------------------------------------------

SrgsBranchNode::~SrgsBranchNode() {
  SrgsNode* child = head_;
  while (child != nullptr) {
    SrgsNode* next = child->next_;
    delete child;
    child = next;
  }
}

void SrgsBranchNode::AppendChild(SrgsNode* child) {
  if (tail_ == nullptr) {
    head_ = child;
  } else {
    tail_->next_ = child;
  }
  tail_ = child;
}

void SrgsBranchNode::SetWeight(double probability) {
  LOG(FATAL) << "Can only call SetWeight from Item or Repeat Node";
}

void SrgsBranchNode::BuildSequence(StateId from, StateId to, Weight weight,
                                   bool semantic, bool script_tags,
                                   nlp_fst::SymbolTable* symbols,
                                   nlp_fst::StdMutableFst* fst,
                                   SrgsErrorSink* errors) const {
  std::vector<const SrgsNode*> children;
  for (const SrgsNode* child = head_; child != nullptr; child = child->next()) {
    if (semantic || child->type() != TAG_NODE) children.push_back(child);
  }
  if (children.empty()) {
    AddEpsilon(fst, from, to, weight);
    return;
  }
  StateId current = from;
  for (size_t i = 0; i < children.size(); ++i) {
    const StateId end = i + 1 < children.size() ? fst->AddState() : to;
    children[i]->BuildFst(current, end, weight, semantic, script_tags, symbols,
                          fst, errors);
    weight = Weight::One();
    current = end;
  }
}

void SrgsBranchNode::AcceptChildren(SrgsVisitor* visitor) const {
  for (const SrgsNode* child = head_; child != nullptr; child = child->next()) {
    child->Accept(visitor);
  }
}

// --- SrgsGrammarNode -------------------------------------------------------

void SrgsGrammarNode::BuildFst(StateId from, StateId to, Weight weight,
                               bool semantic, bool script_tags,
                               nlp_fst::SymbolTable* symbols,
                               nlp_fst::StdMutableFst* fst,
                               SrgsErrorSink* errors) const {
  const StateId start = fst->AddState();
  const StateId final_state = fst->AddState();
  fst->SetFinal(final_state, Weight::One());
  fst->SetStart(start);
  for (const SrgsNode* rule = head(); rule != nullptr; rule = rule->next()) {
    rule->BuildFst(start, final_state, weight, semantic, script_tags, symbols,
                   fst, errors);
  }
}

void SrgsGrammarNode::Accept(SrgsVisitor* visitor) const {
  visitor->GrammarBegin(attributes_);
  AcceptChildren(visitor);
  visitor->GrammarEnd();
}

// --- SrgsRuleNode ----------------------------------------------------------

void SrgsRuleNode::BuildFst(StateId from, StateId to, Weight weight,
                            bool semantic, bool script_tags,
                            nlp_fst::SymbolTable* symbols,
                            nlp_fst::StdMutableFst* fst,
                            SrgsErrorSink* errors) const {
  if (semantic && script_tags) {
    const StateId body_start = fst->AddState();
    fst->AddArc(from, Arc(0, symbols->Find("{"), Weight::One(), body_start));
    const StateId body_end = fst->AddState();
    fst->AddArc(body_end, Arc(0, symbols->Find("}" + rule_id_), Weight::One(), to));
    from = body_start;
    to = body_end;
  }
  BuildSequence(from, to, weight, semantic, script_tags, symbols, fst, errors);
}

void SrgsRuleNode::Accept(SrgsVisitor* visitor) const {
  visitor->RuleBegin(rule_id_, scope_ == 1 ? "public" : "private");
  AcceptChildren(visitor);
  visitor->RuleEnd();
}

// --- SrgsOneOfNode ---------------------------------------------------------

void SrgsOneOfNode::BuildFst(StateId from, StateId to, Weight weight,
                             bool semantic, bool script_tags,
                             nlp_fst::SymbolTable* symbols,
                             nlp_fst::StdMutableFst* fst,
                             SrgsErrorSink* errors) const {
  for (const SrgsNode* child = head(); child != nullptr; child = child->next()) {
    child->BuildFst(from, to, weight, semantic, script_tags, symbols, fst, errors);
  }
}

void SrgsOneOfNode::Accept(SrgsVisitor* visitor) const {
  visitor->OneOfBegin();
  AcceptChildren(visitor);
  visitor->OneOfEnd();
}

// --- SrgsItemNode ----------------------------------------------------------

void SrgsItemNode::SetWeight(double probability) {
  weight_ = CostOf(probability);
}

void SrgsItemNode::BuildBody(StateId from, StateId to, Weight weight,
                             bool semantic, bool script_tags,
                             nlp_fst::SymbolTable* symbols,
                             nlp_fst::StdMutableFst* fst,
                             SrgsErrorSink* errors) const {
  BuildSequence(from, to, Times(weight, Weight(weight_)), semantic,
                script_tags, symbols, fst, errors);
}

void SrgsItemNode::BuildFst(StateId from, StateId to, Weight weight,
                            bool semantic, bool script_tags,
                            nlp_fst::SymbolTable* symbols,
                            nlp_fst::StdMutableFst* fst,
                            SrgsErrorSink* errors) const {
  BuildBody(from, to, weight, semantic, script_tags, symbols, fst, errors);
}

void SrgsItemNode::Accept(SrgsVisitor* visitor) const {
  visitor->ItemBegin(label_, std::exp(-static_cast<double>(weight_)));
  AcceptChildren(visitor);
  visitor->ItemEnd();
}

// --- SrgsRepeatNode --------------------------------------------------------

SrgsRepeatNode::SrgsRepeatNode(std::string label, int32_t min, int32_t max,
                               double weight_probability, double repeat_prob)
    : SrgsItemNode(std::move(label)), repeat_prob_(repeat_prob), min_(min), max_(max) {
  SrgsItemNode::SetWeight(weight_probability);
  CHECK(repeat_prob >= 0.0);
  CHECK(repeat_prob <= 1.0);
}

void SrgsRepeatNode::BuildFst(StateId from, StateId to, Weight weight,
                              bool semantic, bool script_tags,
                              nlp_fst::SymbolTable* symbols,
                              nlp_fst::StdMutableFst* fst,
                              SrgsErrorSink* errors) const {
  const Weight rep(CostOf(repeat_prob_));
  const Weight stop(CostOf(1.0 - repeat_prob_));
  auto body = [&](StateId body_from, StateId body_to, Weight cost) {
    BuildBody(body_from, body_to, cost, semantic, script_tags, symbols, fst, errors);
  };

  if (min_ == 0 && max_ == 1) {
    AddEpsilon(fst, from, to, Times(weight, stop));
    body(from, to, Times(weight, rep));
    return;
  }
  if (max_ == kUnbounded && min_ > 0) {
    // The mandatory copies, the last of which ends in a state of its own
    // with the loop back to its beginning and the exit to `to`.
    StateId current = fst->AddState();
    AddEpsilon(fst, from, current, Times(weight, stop));
    for (int32_t i = 1; i < min_; ++i) {
      const StateId next = fst->AddState();
      body(current, next, rep);
      current = next;
    }
    const StateId end = fst->AddState();
    body(current, end, rep);
    AddEpsilon(fst, end, current, Weight::One());
    AddEpsilon(fst, end, to, Weight::One());
    return;
  }
  if (max_ == kUnbounded && min_ == 0) {
    // A loop through a state of its own, left towards `to`.
    const StateId loop = fst->AddState();
    AddEpsilon(fst, from, loop, Times(weight, stop));
    AddEpsilon(fst, loop, to, Weight::One());
    const StateId end = fst->AddState();
    body(loop, end, rep);
    AddEpsilon(fst, end, loop, Weight::One());
    return;
  }
  // Bounded: `min` copies, then up to `max` - `min` optional ones, each
  // followed by an exit.
  StateId current = from;
  if (weight != Weight::One()) {
    current = fst->AddState();
    AddEpsilon(fst, from, current, weight);
  }
  for (int32_t i = 0; i < min_; ++i) {
    const StateId next = fst->AddState();
    body(current, next, rep);
    current = next;
  }
  AddEpsilon(fst, current, to, min_ == max_ ? Weight::One() : stop);
  for (int32_t i = min_; i < max_; ++i) {
    const StateId next = fst->AddState();
    body(current, next, rep);
    AddEpsilon(fst, next, to, stop);
    current = next;
  }
}

void SrgsRepeatNode::Accept(SrgsVisitor* visitor) const {
  visitor->RepeatBegin(min_, max_, repeat_prob_);
  AcceptChildren(visitor);
  visitor->RepeatEnd();
}

// --- SrgsRuleRefNode -------------------------------------------------------

void SrgsRuleRefNode::SetName(std::string name) {
  name_ = std::move(name);
  if (name_ == "NULL") {
    special_ = NULL_RULE;
  } else if (name_ == "VOID") {
    special_ = VOID_RULE;
  } else if (name_ == "GARBAGE") {
    special_ = GARBAGE_RULE;
  } else {
    special_ = NONE;
  }
}

void SrgsRuleRefNode::BuildFst(StateId from, StateId to, Weight weight,
                               bool semantic, bool script_tags,
                               nlp_fst::SymbolTable* symbols,
                               nlp_fst::StdMutableFst* fst,
                               SrgsErrorSink* errors) const {
  Arc::Label label = 0;
  switch (special_) {
    case VOID_RULE:
      return;
    case NULL_RULE:
      break;
    case GARBAGE_RULE: {
      static constexpr char kGarbage[] = "GARBAGE special rules not handled";
      if (errors != nullptr) {
        errors->AddError(kGarbage);
      } else {
        LOG(ERROR) << kGarbage;
      }
      return;
    }
    default:
      label = static_cast<Arc::Label>(symbols->Find(name_));
  }
  fst->AddArc(from, Arc(semantic ? 0 : label, label, weight, to));
}

void SrgsRuleRefNode::Accept(SrgsVisitor* visitor) const {
  visitor->RuleRef(name_);
  visitor->RuleRefEnd();
}

// --- SrgsSigmaNode ---------------------------------------------------------

void SrgsSigmaNode::BuildFst(StateId from, StateId to, Weight weight,
                             bool semantic, bool script_tags,
                             nlp_fst::SymbolTable* symbols,
                             nlp_fst::StdMutableFst* fst,
                             SrgsErrorSink* errors) const {
  fst->AddArc(from, Arc(kSigmaLabel, kSigmaLabel, weight, to));
}

void SrgsSigmaNode::Accept(SrgsVisitor* visitor) const {
  visitor->Sigma(sigma_label_);
  visitor->SigmaEnd();
}

// --- SrgsTextNode ----------------------------------------------------------

void SrgsTextNode::BuildFst(StateId from, StateId to, Weight weight,
                            bool semantic, bool script_tags,
                            nlp_fst::SymbolTable* symbols,
                            nlp_fst::StdMutableFst* fst,
                            SrgsErrorSink* errors) const {
  const std::vector<std::string> words = SplitWords(text_);
  StateId current = from;
  for (size_t i = 0; i < words.size(); ++i) {
    const StateId end = i + 1 < words.size() ? fst->AddState() : to;
    const auto ilabel = static_cast<Arc::Label>(symbols->AddSymbol(words[i]));
    Arc::Label olabel = ilabel;
    if (semantic) {
      olabel = i == 0 && script_tags ? static_cast<Arc::Label>(symbols->Find(mapping_)) : 0;
    }
    fst->AddArc(current, Arc(ilabel, olabel, weight, end));
    weight = Weight::One();
    current = end;
  }
}

void SrgsTextNode::Accept(SrgsVisitor* visitor) const {
  visitor->Token(mapping_);
  visitor->TokenEnd();
}

// --- SrgsTagNode -----------------------------------------------------------

void SrgsTagNode::BuildFst(StateId from, StateId to, Weight weight,
                           bool semantic, bool script_tags,
                           nlp_fst::SymbolTable* symbols,
                           nlp_fst::StdMutableFst* fst,
                           SrgsErrorSink* errors) const {
  if (!semantic) {
    AddEpsilon(fst, from, to, weight);
    return;
  }
  const std::string symbol = script_tags ? ".script=" + text_ : text_;
  fst->AddArc(from, Arc(0, static_cast<Arc::Label>(symbols->AddSymbol(symbol)), weight, to));
}

void SrgsTagNode::Accept(SrgsVisitor* visitor) const {
  visitor->Token(text_);
  visitor->TokenEnd();
}

}  // namespace speech
