// The SRGS node tree of a parsed grammar, and its emission as states and arcs
// of a mutable FST over the standard tropical arc.
//
// The parser builds one grammar node, one rule node per rule definition and,
// below them, alternatives (one-of), items, repeats, rule references, sigma,
// words (text) and tags. A branch node owns its children, kept as a singly
// linked list through `next`. `BuildFst` emits a node between two given
// states; weights are tropical costs (negative natural logarithms of
// probabilities) and the incoming cost is put on the first arc of the node's
// path only.
//
// No node adds an arc out of its end state `to` or into its start state
// `from`, so nodes that share those states (the alternatives of a one-of)
// cannot follow each other: a repeat loops through states of its own.
//
// A branch node's emission runs on a stack of frames on the heap, not by
// recursion, so that a tree as deep as the parser allows costs no more
// thread stack than a flat one; its destruction does not recurse either.
#ifndef SPEECH_GRAMMAR_UTIL_SRGS_NODE_H_
#define SPEECH_GRAMMAR_UTIL_SRGS_NODE_H_

#include <array>
#include <cstdint>
#include <string>

#include "speech/portable/fst/nlp_fst.h"

namespace speech {

class SrgsEmission;
struct SrgsEmitFrame;
class SrgsVisitor;

// Receives the errors that emission meets. The compile state implements it.
class SrgsErrorSink {
 public:
  virtual ~SrgsErrorSink() = default;
  virtual void AddError(const std::string& message) = 0;
};

// Base of every node.
class SrgsNode {
 public:
  using Arc = nlp_fst::StdArc;
  using StateId = Arc::StateId;
  using Weight = Arc::Weight;

  enum NodeType : int32_t {
    GRAMMAR_NODE = 1,
    RULE_NODE = 2,
    ONE_OF_NODE = 3,
    ITEM_NODE = 4,     // also repeats
    RULEREF_NODE = 5,  // also sigma
    TEXT_NODE = 6,
    TAG_NODE = 7,
  };

  SrgsNode(const SrgsNode&) = delete;
  SrgsNode& operator=(const SrgsNode&) = delete;
  virtual ~SrgsNode() = default;

  // Emits this node between the states `from` and `to` of `fst`. `weight` is
  // the cost of the node's first arc. `semantic` selects the semantics FST
  // (true) or the grammar FST (false); `script_tags` is the compile state's
  // flag; `symbols` is the compiler's "all" table, to which words and tag
  // symbols are added. Errors (a GARBAGE reference) go to `errors`, which
  // may be null (they are then only logged).
  virtual void BuildFst(StateId from, StateId to, Weight weight, bool semantic,
                        bool script_tags, nlp_fst::SymbolTable* symbols,
                        nlp_fst::StdMutableFst* fst,
                        SrgsErrorSink* errors) const = 0;

  // Walks the node with the visitor (see SrgsVisitor for the order).
  virtual void Accept(SrgsVisitor* visitor) const = 0;

  int32_t type() const { return type_; }
  // The next sibling, not owned; null for the last child.
  const SrgsNode* next() const { return next_; }

 protected:
  explicit SrgsNode(int32_t type) : type_(type) {}

 private:
  friend class SrgsBranchNode;
  SrgsNode* next_ = nullptr;
  int32_t type_;
};

// A node with owned children.
class SrgsBranchNode : public SrgsNode {
 public:
  ~SrgsBranchNode() override;  // deletes the whole subtree

  // Appends `child` (owned from now on) as the last child.
  void AppendChild(SrgsNode* child);

  // Sets the item weight from a probability. Only items and repeats have
  // one; on any other branch node this is a fatal check.
  virtual void SetWeight(double probability);

  // Emits the node and everything below it, step by step (EmitStep).
  void BuildFst(StateId from, StateId to, Weight weight, bool semantic,
                bool script_tags, nlp_fst::SymbolTable* symbols,
                nlp_fst::StdMutableFst* fst,
                SrgsErrorSink* errors) const final;

  const SrgsNode* head() const { return head_; }
  const SrgsNode* tail() const { return tail_; }

 protected:
  friend class SrgsEmission;

  explicit SrgsBranchNode(int32_t type) : SrgsNode(type) {}

  // One step of this node's emission between `frame->from` and
  // `frame->to` with the incoming cost `frame->weight`: it adds states and
  // arcs up to the next child (or sequence of children) to emit, hands that
  // over to `emission` as its last act, and answers whether the node is
  // then done. A node not done gets its next step once what it handed over
  // is emitted. The frame keeps the node's progress between steps.
  //
  // A sequence is the node's children in order, one after the other from
  // `from` to `to`, tag nodes left out unless `semantic`; the incoming cost
  // goes on the first. Without children, one epsilon arc carries the cost.
  virtual bool EmitStep(SrgsEmitFrame* frame, SrgsEmission* emission) const = 0;
  void AcceptChildren(SrgsVisitor* visitor) const;

 private:
  SrgsNode* head_ = nullptr;
  SrgsNode* tail_ = nullptr;
};

// The root of the tree: every rule node is appended to it.
class SrgsGrammarNode : public SrgsBranchNode {
 public:
  using Attributes = std::array<std::string, 6>;

  explicit SrgsGrammarNode(Attributes attributes)
      : SrgsBranchNode(GRAMMAR_NODE), attributes_(std::move(attributes)) {}

  void Accept(SrgsVisitor* visitor) const override;

  const Attributes& attributes() const { return attributes_; }

 protected:
  // Adds a start and a final state and emits every rule between them.
  bool EmitStep(SrgsEmitFrame* frame, SrgsEmission* emission) const override;

 private:
  Attributes attributes_;
};

// One rule definition. Scope 1 is public, 0 private.
class SrgsRuleNode : public SrgsBranchNode {
 public:
  SrgsRuleNode(std::string rule_id, std::string full_id, int32_t scope)
      : SrgsBranchNode(RULE_NODE),
        rule_id_(std::move(rule_id)),
        full_id_(std::move(full_id)),
        scope_(scope) {}

  void Accept(SrgsVisitor* visitor) const override;

  const std::string& rule_id() const { return rule_id_; }
  const std::string& full_id() const { return full_id_; }
  int32_t scope() const { return scope_; }

 protected:
  // The children as a sequence. In the semantics FST with script tags, the
  // body is bracketed by "{" and "}" + rule_id on the output side.
  bool EmitStep(SrgsEmitFrame* frame, SrgsEmission* emission) const override;

 private:
  std::string rule_id_;
  std::string full_id_;
  int32_t scope_;
};

// Alternatives: every child runs from `from` to `to` with the incoming cost.
class SrgsOneOfNode : public SrgsBranchNode {
 public:
  SrgsOneOfNode() : SrgsBranchNode(ONE_OF_NODE) {}

  void Accept(SrgsVisitor* visitor) const override;

 protected:
  bool EmitStep(SrgsEmitFrame* frame, SrgsEmission* emission) const override;
};

// A sequence with a cost of its own (0 until SetWeight).
class SrgsItemNode : public SrgsBranchNode {
 public:
  explicit SrgsItemNode(std::string label)
      : SrgsBranchNode(ITEM_NODE), label_(std::move(label)) {}

  // Below 1e-5 the probability counts as 1e-5 (cost 11.512925).
  void SetWeight(double probability) override;

  void Accept(SrgsVisitor* visitor) const override;

  const std::string& label() const { return label_; }
  float weight() const { return weight_; }

 protected:
  // The item's cost times the incoming one, then the sequence.
  bool EmitStep(SrgsEmitFrame* frame, SrgsEmission* emission) const override;

 private:
  std::string label_;
  float weight_ = 0;
};

// An item repeated from `min` to `max` times; `max` 32 means no upper bound.
// Each copy costs rep = -ln(repeat_prob) and leaving costs
// stop = -ln(1 - repeat_prob), both probabilities taken as at least 1e-5.
class SrgsRepeatNode : public SrgsItemNode {
 public:
  static constexpr int32_t kUnbounded = 32;

  // The item cost comes from `weight_probability` as in SetWeight. A
  // repeat_prob outside [0, 1] is a fatal check.
  SrgsRepeatNode(std::string label, int32_t min, int32_t max,
                 double weight_probability, double repeat_prob);

  void Accept(SrgsVisitor* visitor) const override;

  double repeat_prob() const { return repeat_prob_; }
  int32_t min() const { return min_; }
  int32_t max() const { return max_; }

 protected:
  // Each copy is the item: its cost, then the sequence.
  bool EmitStep(SrgsEmitFrame* frame, SrgsEmission* emission) const override;

 private:
  double repeat_prob_;
  int32_t min_;
  int32_t max_;
};

// A reference to a rule by name, or one of the special rules.
class SrgsRuleRefNode : public SrgsNode {
 public:
  enum Special : int32_t { NONE = 0, NULL_RULE = 1, VOID_RULE = 2, GARBAGE_RULE = 3 };

  explicit SrgsRuleRefNode(std::string name) : SrgsNode(RULEREF_NODE) {
    SetName(std::move(name));
  }

  // Renames the reference and sets its special kind from the whole name:
  // "NULL", "VOID", "GARBAGE" or none.
  void SetName(std::string name);

  // VOID adds nothing (the path is blocked), NULL an epsilon arc, GARBAGE an
  // error; any other name one arc labelled with the name's key (-1 when the
  // table lacks it), with input epsilon in the semantics FST.
  void BuildFst(StateId from, StateId to, Weight weight, bool semantic,
                bool script_tags, nlp_fst::SymbolTable* symbols,
                nlp_fst::StdMutableFst* fst,
                SrgsErrorSink* errors) const override;
  void Accept(SrgsVisitor* visitor) const override;

  const std::string& name() const { return name_; }
  int32_t special() const { return special_; }

 private:
  std::string name_;
  int32_t special_ = NONE;
};

// "$SIGMA": one arc labelled -4 on both sides.
class SrgsSigmaNode : public SrgsRuleRefNode {
 public:
  static constexpr int32_t kSigmaLabel = -4;

  SrgsSigmaNode() : SrgsRuleRefNode("SIGMA") {}

  void BuildFst(StateId from, StateId to, Weight weight, bool semantic,
                bool script_tags, nlp_fst::SymbolTable* symbols,
                nlp_fst::StdMutableFst* fst,
                SrgsErrorSink* errors) const override;
  void Accept(SrgsVisitor* visitor) const override;

  int32_t sigma_label() const { return sigma_label_; }

 private:
  int32_t sigma_label_ = kSigmaLabel;
};

// Words: `text` is split at spaces, double quotes, tabs and newlines into a
// chain of arcs; `mapping` is the semantic output of the first word.
class SrgsTextNode : public SrgsNode {
 public:
  SrgsTextNode(std::string text, std::string mapping)
      : SrgsNode(TEXT_NODE), text_(std::move(text)), mapping_(std::move(mapping)) {}

  void BuildFst(StateId from, StateId to, Weight weight, bool semantic,
                bool script_tags, nlp_fst::SymbolTable* symbols,
                nlp_fst::StdMutableFst* fst,
                SrgsErrorSink* errors) const override;
  void Accept(SrgsVisitor* visitor) const override;

  const std::string& text() const { return text_; }
  const std::string& mapping() const { return mapping_; }

 private:
  std::string text_;
  std::string mapping_;
};

// A tag: epsilon in the grammar FST, the tag symbol (".script=" + text in
// script mode) on the output side of the semantics FST.
class SrgsTagNode : public SrgsNode {
 public:
  explicit SrgsTagNode(std::string text) : SrgsNode(TAG_NODE), text_(std::move(text)) {}

  void BuildFst(StateId from, StateId to, Weight weight, bool semantic,
                bool script_tags, nlp_fst::SymbolTable* symbols,
                nlp_fst::StdMutableFst* fst,
                SrgsErrorSink* errors) const override;
  void Accept(SrgsVisitor* visitor) const override;

  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Walks a tree. A branch node calls its begin callback, then Accept of each
// child in order, then its end callback; a repeat node calls the repeat
// callbacks, not the item ones. Every callback does nothing by default.
class SrgsVisitor {
 public:
  virtual ~SrgsVisitor() = default;

  virtual void GrammarBegin(const SrgsGrammarNode::Attributes& attributes) {}
  virtual void GrammarEnd() {}
  // `scope` is "public" or "private".
  virtual void RuleBegin(const std::string& rule_id, const std::string& scope) {}
  virtual void RuleEnd() {}
  virtual void OneOfBegin() {}
  virtual void OneOfEnd() {}
  // `probability` is e to the power of minus the item's cost.
  virtual void ItemBegin(const std::string& label, double probability) {}
  virtual void ItemEnd() {}
  virtual void RepeatBegin(int32_t min, int32_t max, double repeat_prob) {}
  virtual void RepeatEnd() {}
  virtual void RuleRef(const std::string& name) {}
  virtual void RuleRefEnd() {}
  virtual void Sigma(int32_t sigma_label) {}
  virtual void SigmaEnd() {}
  // The mapping of a text node or the text of a tag node.
  virtual void Token(const std::string& token) {}
  virtual void TokenEnd() {}
};

}  // namespace speech

#endif  // SPEECH_GRAMMAR_UTIL_SRGS_NODE_H_
