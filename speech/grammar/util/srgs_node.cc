/*
 * Turns a grammar tree into states and arcs of an FST, and separately walks it for visitors.
 * Building a branch node starts an emission whose loop steps the top frame of a heap stack; each
 * step may hand one child, or a sequence of children, back to the emission, while leaves add their
 * arcs at once. All nodes of a build share one FST and one symbol table. Words and tags are added
 * to that table on the way, but rule names, brackets and text mappings are only looked up, so they
 * need their keys before the build starts.
 */
#include "speech/grammar/util/srgs_node.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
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

// Maps a probability to a tropical cost: 1 gives 0, 0.5 gives about 0.693. The lower bound keeps a
// probability of 0 at a finite cost, where the plain logarithm would give infinity and so an
// unusable arc.
float CostOf(double probability) {
  return static_cast<float>(-std::log(std::max(probability, kMinProbability)));
}

// Label 0 is epsilon on both sides, so the arc reads and writes nothing and only moves the cost
// along.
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
      // Two separators in a row leave `word` empty here. For example, `call "mom"` has a space
      // followed by a quote and still gives just the two words call and mom.
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  // The last word has no separator after it unless the text ends in one, so it is stored here.
  if (!word.empty()) words.push_back(word);
  return words;
}

}  // namespace

// --- SrgsEmission ----------------------------------------------------------

// The progress of one branch node's emission, or of one sequence of its
// children.
struct SrgsEmitFrame {
  // Borrowed from the tree, which must stay alive and unchanged until the emission ends.
  const SrgsBranchNode* node;
  StateId from;
  StateId to;
  // The cost still to be paid. A sequence sets it to One after its first child, so later children
  // add nothing for it.
  Weight weight;
  // The frame emits the children of `node` as a sequence, not the node.
  bool sequence;
  // The next child to emit.
  const SrgsNode* child;
  // The node's own progress: its step, the copies made (repeats) and the
  // states it keeps between steps.
  int32_t step = 0;
  int32_t count = 0;
  // The use of these two depends on the node: a sequence keeps the start of its next child in
  // `current`, the grammar node its start and final states in both, and a repeat the ends of its
  // loop or of its latest copy.
  StateId current = nlp_fst::kNoStateId;
  StateId last = nlp_fst::kNoStateId;
};

// Emits a subtree depth-first on a stack of frames. A step hands over at
// most one child and does nothing after that, so a child (with all below
// it) is emitted before the next step of its parent: states and arcs come
// in the order a recursive walk would add them.
class SrgsEmission {
 public:
  SrgsEmission(bool semantic, bool script_tags, nlp_fst::SymbolTable* symbols,
               nlp_fst::StdMutableFst* fst, SrgsErrorSink* errors)
      : semantic_(semantic), script_tags_(script_tags), symbols_(symbols), fst_(fst),
        errors_(errors) {}

  void Run(const SrgsBranchNode& node, StateId from, StateId to, Weight weight) {
    // A leaf is finished after this call and leaves the stack empty, so the loop below does not
    // run.
    Emit(node, from, to, weight);
    while (!stack_.empty()) {
      const size_t top = stack_.size() - 1;
      // A copy: what the step hands over may grow the stack.
      SrgsEmitFrame frame = stack_[top];
      const bool done = frame.sequence ? SequenceStep(&frame)
                                       : frame.node->EmitStep(&frame, this);
      if (done) {
        // The finished frame is not always the last one: its final step may have pushed a child
        // above it. With [A] on the stack, A pushes B and reports done; erasing index 0 leaves
        // [B], where popping the back would lose B. Dropping A now also keeps finished parents
        // from piling up.
        stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(top));
      } else {
        // The step changed only the copy, so its progress is written back here. A child pushed
        // above this index runs to its end before this frame is stepped again.
        stack_[top] = frame;
      }
    }
  }

  // Hands over a node: a leaf is emitted at once, a branch node gets a
  // frame of its own.
  void Emit(const SrgsNode& node, StateId from, StateId to, Weight weight) {
    const auto* branch = dynamic_cast<const SrgsBranchNode*>(&node);
    if (branch == nullptr) {
      node.BuildFst(from, to, weight, semantic_, script_tags_, symbols_, fst_, errors_);
      return;
    }
    stack_.push_back(SrgsEmitFrame{branch, from, to, weight, false, branch->head()});
  }

  // Hands over the children of `node` as a sequence.
  void EmitSequence(const SrgsBranchNode& node, StateId from, StateId to, Weight weight) {
    // The first child is chosen here with leading tags already skipped, so a null child means that
    // the sequence has nothing to emit.
    stack_.push_back(SrgsEmitFrame{&node, from, to, weight, true, InSequence(node.head())});
  }

  bool semantic() const { return semantic_; }
  bool script_tags() const { return script_tags_; }
  nlp_fst::SymbolTable* symbols() const { return symbols_; }
  nlp_fst::StdMutableFst* fst() const { return fst_; }

 private:
  // `child` or the first sibling after it that a sequence emits.
  const SrgsNode* InSequence(const SrgsNode* child) const {
    // Skipping tags in the grammar FST saves their epsilon arcs and the states between them. It
    // also lets the first real child carry the incoming cost and the last one end in `to`.
    while (child != nullptr && !semantic_ && child->type() == SrgsNode::TAG_NODE) {
      child = child->next();
    }
    return child;
  }

  // Emits one child per call. For children A, B and C between states 1 and 2, A runs from 1 to a
  // new state s1, B from s1 to a new s2, and C from s2 to 2.
  bool SequenceStep(SrgsEmitFrame* frame) {
    if (frame->step == 0) {
      frame->step = 1;
      // Without this arc an empty sequence would leave `from` and `to` unconnected and block the
      // path through it.
      if (frame->child == nullptr) {
        AddEpsilon(fst_, frame->from, frame->to, frame->weight);
        return true;
      }
      frame->current = frame->from;
    }
    const SrgsNode* child = frame->child;
    // The look-ahead has to come before the end state is picked, because only a child with no
    // emitted sibling after it may end in `to`.
    frame->child = InSequence(child->next());
    const StateId begin = frame->current;
    frame->current = frame->child != nullptr ? fst_->AddState() : frame->to;
    const Weight weight = frame->weight;
    frame->weight = Weight::One();
    Emit(*child, begin, frame->current, weight);
    // Reports done together with the last child, so the frame is removed while that child is still
    // waiting to be emitted.
    return frame->child == nullptr;
  }

  const bool semantic_;
  const bool script_tags_;
  nlp_fst::SymbolTable* const symbols_;
  nlp_fst::StdMutableFst* const fst_;
  SrgsErrorSink* const errors_;
  std::vector<SrgsEmitFrame> stack_;
};

// --- SrgsBranchNode --------------------------------------------------------

SrgsBranchNode::~SrgsBranchNode() {
  // The nodes left to delete, linked through `next_`. A branch node's
  // children join them before it is deleted, so its destructor finds none.
  SrgsNode* pending = head_;
  while (pending != nullptr) {
    SrgsNode* node = pending;
    // The link is read before the node is deleted.
    pending = node->next_;
    auto* branch = dynamic_cast<SrgsBranchNode*>(node);
    if (branch != nullptr && branch->head_ != nullptr) {
      // Splices the children in front of the remaining nodes. If A with children x and y is
      // followed by B, the list becomes x, y, B, and A is then deleted on its own.
      branch->tail_->next_ = pending;
      pending = branch->head_;
      // Clearing the links matters: the branch node's own destructor would otherwise delete the
      // same children a second time.
      branch->head_ = nullptr;
      branch->tail_ = nullptr;
    }
    delete node;
  }
}

// The child must be non-null, allocated with `new` and in no other list, as the tree links
// siblings through the child itself and later deletes it.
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

void SrgsBranchNode::BuildFst(StateId from, StateId to, Weight weight, bool semantic,
                              bool script_tags, nlp_fst::SymbolTable* symbols,
                              nlp_fst::StdMutableFst* fst, SrgsErrorSink* errors) const {
  // Only the outermost branch node is built through here. Branch nodes below it get frames from
  // the emission instead of a nested call, which keeps the thread stack flat.
  SrgsEmission(semantic, script_tags, symbols, fst, errors).Run(*this, from, to, weight);
}

// Unlike emission, this walk recurses through Accept, so its stack use grows with the depth of the
// tree.
void SrgsBranchNode::AcceptChildren(SrgsVisitor* visitor) const {
  for (const SrgsNode* child = head_; child != nullptr; child = child->next()) {
    child->Accept(visitor);
  }
}

// --- SrgsGrammarNode -------------------------------------------------------

bool SrgsGrammarNode::EmitStep(SrgsEmitFrame* frame, SrgsEmission* emission) const {
  if (frame->step == 0) {
    frame->step = 1;
    nlp_fst::StdMutableFst* fst = emission->fst();
    // The frame's own `from` and `to` are not used: a grammar is entered and left through the two
    // states made here.
    frame->current = fst->AddState();
    frame->last = fst->AddState();
    fst->SetFinal(frame->last, Weight::One());
    fst->SetStart(frame->current);
  }
  const SrgsNode* rule = frame->child;
  // A grammar without rules ends here, with its start and final states but no arc between them.
  if (rule == nullptr) return true;
  frame->child = rule->next();
  emission->Emit(*rule, frame->current, frame->last, frame->weight);
  return frame->child == nullptr;
}

void SrgsGrammarNode::Accept(SrgsVisitor* visitor) const {
  visitor->GrammarBegin(attributes_);
  AcceptChildren(visitor);
  visitor->GrammarEnd();
}

// --- SrgsRuleNode ----------------------------------------------------------

bool SrgsRuleNode::EmitStep(SrgsEmitFrame* frame, SrgsEmission* emission) const {
  StateId from = frame->from;
  StateId to = frame->to;
  // Brackets the body for the script semantics. For a rule id of city, the path is `from`, "{",
  // body, "}city", `to`, with epsilon on the input side of both bracket arcs.
  if (emission->semantic() && emission->script_tags()) {
    nlp_fst::StdMutableFst* fst = emission->fst();
    nlp_fst::SymbolTable* symbols = emission->symbols();
    const StateId body_start = fst->AddState();
    fst->AddArc(from, Arc(0, symbols->Find("{"), Weight::One(), body_start));
    const StateId body_end = fst->AddState();
    // Both bracket arcs are free; the incoming cost goes to the body below, so it is paid once.
    fst->AddArc(body_end, Arc(0, symbols->Find("}" + rule_id_), Weight::One(), to));
    from = body_start;
    to = body_end;
  }
  emission->EmitSequence(*this, from, to, frame->weight);
  return true;
}

void SrgsRuleNode::Accept(SrgsVisitor* visitor) const {
  visitor->RuleBegin(rule_id_, scope_ == 1 ? "public" : "private");
  AcceptChildren(visitor);
  visitor->RuleEnd();
}

// --- SrgsOneOfNode ---------------------------------------------------------

bool SrgsOneOfNode::EmitStep(SrgsEmitFrame* frame, SrgsEmission* emission) const {
  const SrgsNode* child = frame->child;
  // A one-of without children adds no arc and so blocks the path, whereas an empty sequence still
  // passes through on an epsilon.
  if (child == nullptr) return true;
  frame->child = child->next();
  // Each alternative gets the full incoming cost, because a path takes just one of them.
  emission->Emit(*child, frame->from, frame->to, frame->weight);
  return frame->child == nullptr;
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

bool SrgsItemNode::EmitStep(SrgsEmitFrame* frame, SrgsEmission* emission) const {
  // Times adds tropical costs: an incoming 0.5 and an item cost of 0.693 put 1.193 on the first
  // child.
  emission->EmitSequence(*this, frame->from, frame->to, Times(frame->weight, Weight(weight_)));
  return true;
}

void SrgsItemNode::Accept(SrgsVisitor* visitor) const {
  // Turns the cost back into a probability. The lower bound shows here: an item set to 0 is
  // reported as about 1e-5, and one never weighted as 1.
  visitor->ItemBegin(label_, std::exp(-static_cast<double>(weight_)));
  AcceptChildren(visitor);
  visitor->ItemEnd();
}

// --- SrgsRepeatNode --------------------------------------------------------

SrgsRepeatNode::SrgsRepeatNode(std::string label, int32_t min, int32_t max,
                               double weight_probability, double repeat_prob)
    : SrgsItemNode(std::move(label)), repeat_prob_(repeat_prob), min_(min), max_(max) {
  SrgsItemNode::SetWeight(weight_probability);
  // NaN fails these comparisons too, so it is as fatal as a value out of range.
  CHECK(repeat_prob >= 0.0);
  CHECK(repeat_prob <= 1.0);
}

bool SrgsRepeatNode::EmitStep(SrgsEmitFrame* frame, SrgsEmission* emission) const {
  nlp_fst::StdMutableFst* fst = emission->fst();
  // For a repeat_prob of 0.9, `rep` is about 0.105 and `stop` about 2.303. At exactly 1, `stop` is
  // 11.512925 rather than infinite, so leaving the repeat stays possible.
  const Weight rep(CostOf(repeat_prob_));
  const Weight stop(CostOf(1.0 - repeat_prob_));
  // Hands over one copy of the item.
  auto body = [&](StateId body_from, StateId body_to, Weight cost) {
    // The item's own cost is paid again by each copy, not once for the whole repeat.
    emission->EmitSequence(*this, body_from, body_to, Times(cost, Weight(weight())));
  };

  // An optional item needs no states of its own: the skip and the single copy run side by side
  // from `from` to `to`.
  if (min_ == 0 && max_ == 1) {
    AddEpsilon(fst, frame->from, frame->to, Times(frame->weight, stop));
    body(frame->from, frame->to, Times(frame->weight, rep));
    return true;
  }
  if (max_ == kUnbounded && min_ > 0) {
    // The mandatory copies, the last of which ends in a state of its own
    // (`last`) with the loop back to its beginning (`current`) and the exit
    // to `to`.
    if (frame->step == 0) {
      frame->step = 1;
      frame->current = fst->AddState();
      // The exit cost is paid on entry. Each path enters once, so its total is the same as if it
      // were paid on leaving: three copies cost `stop` plus three times `rep` and the item cost.
      AddEpsilon(fst, frame->from, frame->current, Times(frame->weight, stop));
      frame->count = 1;
    }
    if (frame->step == 1) {
      const StateId begin = frame->current;
      // Since `count` starts at 1, this branch makes all mandatory copies but the last. With min
      // 2, the first copy runs from s1 to s2, and the other branch then makes the second from s2
      // to `last`.
      if (frame->count < min_) {
        ++frame->count;
        frame->current = fst->AddState();
        body(begin, frame->current, rep);
      } else {
        frame->step = 2;
        frame->last = fst->AddState();
        body(begin, frame->last, rep);
      }
      return false;
    }
    // Goes back to the start of the last copy only, so further rounds repeat that copy and the
    // earlier ones are passed once.
    AddEpsilon(fst, frame->last, frame->current, Weight::One());
    AddEpsilon(fst, frame->last, frame->to, Weight::One());
    return true;
  }
  if (max_ == kUnbounded && min_ == 0) {
    // A loop through a state of its own (`current`), left towards `to`.
    if (frame->step == 0) {
      frame->step = 1;
      frame->current = fst->AddState();
      AddEpsilon(fst, frame->from, frame->current, Times(frame->weight, stop));
      // Lets the loop be left after no copies at all; that path costs just the incoming cost and
      // `stop`.
      AddEpsilon(fst, frame->current, frame->to, Weight::One());
      frame->last = fst->AddState();
      body(frame->current, frame->last, rep);
      // Not done yet: the arc that closes the loop is added in the next step, after the copy has
      // been emitted.
      return false;
    }
    AddEpsilon(fst, frame->last, frame->current, Weight::One());
    return true;
  }
  // Bounded: `min` copies, then up to `max` - `min` optional ones, each
  // followed by an exit. Steps: 1 a mandatory copy, 2 an optional one, 3
  // the exit after it.
  for (;;) {
    switch (frame->step) {
      case 0:
        frame->step = 1;
        frame->current = frame->from;
        // Both an exit and a copy may leave the first state, so an incoming cost gets an arc of
        // its own ahead of them and is paid once whichever way the path goes.
        if (frame->weight != Weight::One()) {
          frame->current = fst->AddState();
          AddEpsilon(fst, frame->from, frame->current, frame->weight);
        }
        break;
      case 1:
        if (frame->count < min_) {
          const StateId begin = frame->current;
          ++frame->count;
          frame->current = fst->AddState();
          body(begin, frame->current, rep);
          return false;
        }
        // With a fixed count there is no choice to stop, so leaving is free. For min and max both
        // 0, this arc is all the repeat adds.
        AddEpsilon(fst, frame->current, frame->to, min_ == max_ ? Weight::One() : stop);
        frame->step = 2;
        break;
      case 2:
        if (frame->count < max_) {
          const StateId begin = frame->current;
          ++frame->count;
          frame->current = fst->AddState();
          // Set before the copy is handed over, so that the next step, which runs once the copy is
          // emitted, adds the exit from its end state.
          frame->step = 3;
          body(begin, frame->current, rep);
          return false;
        }
        return true;
      default:
        AddEpsilon(fst, frame->current, frame->to, stop);
        frame->step = 2;
        break;
    }
  }
}

void SrgsRepeatNode::Accept(SrgsVisitor* visitor) const {
  // The visitor is not told the label or the item cost of a repeat.
  visitor->RepeatBegin(min_, max_, repeat_prob_);
  AcceptChildren(visitor);
  visitor->RepeatEnd();
}

// --- SrgsRuleRefNode -------------------------------------------------------

void SrgsRuleRefNode::SetName(std::string name) {
  name_ = std::move(name);
  // The comparison is case-sensitive and covers the whole name, so "Null" is an ordinary rule
  // reference.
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
      // With no arc added, nothing can pass from `from` to `to` through this node.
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
      // Like VOID, this leaves the path blocked; the rest of the grammar is still emitted, so
      // further errors can be collected in the same run.
      return;
    }
    default:
      label = static_cast<Arc::Label>(symbols->Find(name_));
  }
  // NULL arrives here with label 0, which makes this arc a plain epsilon carrying the cost.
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
  // Neither the symbol table nor `semantic` plays a part: sigma keeps its label on the output side
  // in both FSTs.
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
    // Only the last word ends in `to`. For "new york city" between states 1 and 2, two states are
    // added and the arcs run 1, s1, s2, 2.
    const StateId end = i + 1 < words.size() ? fst->AddState() : to;
    const auto ilabel = static_cast<Arc::Label>(symbols->AddSymbol(words[i]));
    Arc::Label olabel = ilabel;
    if (semantic) {
      // The mapping goes out once, with the first word; later words write epsilon. Without script
      // tags, no word writes anything in the semantics FST.
      olabel = i == 0 && script_tags ? static_cast<Arc::Label>(symbols->Find(mapping_)) : 0;
    }
    fst->AddArc(current, Arc(ilabel, olabel, weight, end));
    // The incoming cost was paid by the first word's arc.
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
  // Sequences already leave tags out of the grammar FST, so this serves a tag built directly or as
  // an alternative of a one-of, where the epsilon keeps the path open.
  if (!semantic) {
    AddEpsilon(fst, from, to, weight);
    return;
  }
  // In script mode, a tag text of x=1 becomes the single symbol ".script=x=1".
  const std::string symbol = script_tags ? ".script=" + text_ : text_;
  fst->AddArc(from, Arc(0, static_cast<Arc::Label>(symbols->AddSymbol(symbol)), weight, to));
}

void SrgsTagNode::Accept(SrgsVisitor* visitor) const {
  visitor->Token(text_);
  visitor->TokenEnd();
}

}  // namespace speech
