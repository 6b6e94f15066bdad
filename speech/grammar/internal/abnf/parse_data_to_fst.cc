/*
 * Turns the per-rule FSTs of a parsed grammar into one grammar FST and one semantics FST.
 * CheckRuleReferences walks the calls from the root and refuses cycles, chains that are too deep
 * and expansions that are too large. It has to pass before ToFsts runs, since Expand tests neither
 * size nor depth. Both rely on RuleGraph, which recognises a call by an arc's output label. ToFsts
 * moves only the grammar FST to the compact word labels, while the semantics FST keeps the labels
 * of `all`; then it trims both or wraps them in markers.
 */
#include "speech/grammar/internal/abnf/parse_data_to_fst.h"

#include <cstddef>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "speech/grammar/internal/abnf/abnf_fst_ops.h"

namespace speech {
namespace {

using nlp_fst::StdArc;
using nlp_fst::StdVectorFst;
using Label = StdArc::Label;

// The rules as the expansion sees them: by label, the last FST of a label
// wins (two private rules of one name share their label).
class RuleGraph {
 public:
  explicit RuleGraph(const ParseData::RuleFsts& rules) : rules_(rules) {
    for (size_t i = 0; i < rules.size(); ++i) index_[static_cast<Label>(rules[i].first)] = i;
  }

  // The index of the rule called by `label`, or -1.
  int Find(Label label) const {
    const auto it = index_.find(label);
    return it == index_.end() ? -1 : static_cast<int>(it->second);
  }

  // The rules that rule `i` calls, in state and arc order.
  std::vector<int> Callees(int i) const {
    // A rule called twice is listed twice, as for `$a = $b $b`, because the size sum needs one
    // entry per call.
    std::vector<int> callees;
    const StdVectorFst& fst = *rules_[i].second;
    for (StdArc::StateId s = 0; s < fst.NumStates(); ++s) {
      for (nlp_fst::ArcIterator<StdVectorFst> it(fst, s); !it.Done(); it.Next()) {
        const int callee = Find(it.Value().olabel);
        if (callee >= 0) callees.push_back(callee);
      }
    }
    return callees;
  }

  double OwnSize(int i) const {
    const StdVectorFst& fst = *rules_[i].second;
    return static_cast<double>(fst.NumStates()) + static_cast<double>(nlp_fst::CountArcs(fst));
  }

  const ParseData::RuleFsts& rules() const { return rules_; }

 private:
  // Held by reference, and index_ stores positions in it, so the list must outlive the graph and
  // keep its order meanwhile.
  const ParseData::RuleFsts& rules_;
  std::unordered_map<Label, size_t> index_;
};

// Rules are keyed in `all` by file and name, so root rule a of file g is looked up as "g#a".
Label RootLabel(const ParseData& parse_data) {
  return static_cast<Label>(
      parse_data.all.Find(parse_data.root_file + "#" + parse_data.root_rule));
}

// "$" and the rule name of a rule's label; rule names hold no "#".
std::string RuleName(const ParseData& parse_data, Label label) {
  // "g#a" gives "$a". Without a "#", rfind returns npos, npos + 1 wraps to 0 and the whole id is
  // kept.
  const std::string full_id = parse_data.all.Find(label);
  return "$" + full_id.substr(full_id.rfind('#') + 1);
}

// Depth-first from the root: the first cycle met, or an expansion too
// large. The size of a rule's expansion is its own states and arcs plus the
// expansions of the rules it calls, once per call.
Status WalkFromRoot(const ParseData& parse_data, const ParseData::RuleFsts& rules) {
  const RuleGraph graph(rules);
  const int root = graph.Find(RootLabel(parse_data));
  if (root < 0) return Status::OK();
  // kOnPath marks a rule whose frame is still open, so meeting it again closes a cycle. kDone
  // means the size is final and can be added without a second walk.
  enum Mark { kNew, kOnPath, kDone };
  std::vector<Mark> mark(rules.size(), kNew);
  std::vector<double> size(rules.size(), 0);
  struct Frame {
    int rule;
    std::vector<int> callees;
    size_t next;
  };
  // An explicit stack instead of recursion, so the depth of the grammar does not use up the call
  // stack.
  std::vector<Frame> path;
  auto enter = [&](int rule) {
    mark[rule] = kOnPath;
    size[rule] = graph.OwnSize(rule);
    path.push_back(Frame{rule, graph.Callees(rule), 0});
  };
  auto add_to = [&](int caller, int callee) -> Status {
    // With own sizes of 7 for $a and 5 for $b, `$a = $b $b` comes to 17: the first call adds 5
    // when the frame of $b closes, the second finds $b done and adds 5 at once.
    size[caller] += size[callee];
    if (size[caller] > kMaxExpandedFstSize) {
      return Status(GENERIC_ABNF_COMPILER_FAILURE,
                    absl::StrCat("Abnf error: Grammar too large: expanding ",
                                 RuleName(parse_data, rules[caller].first),
                                 " gives more than ", kMaxExpandedFstSize,
                                 " states and arcs."));
    }
    return Status::OK();
  };
  enter(root);
  while (!path.empty()) {
    Frame& frame = path.back();
    if (frame.next < frame.callees.size()) {
      const int callee = frame.callees[frame.next++];
      // Only the loop is named, not the way into it: for $a -> $b -> $c -> $b the search skips $a
      // and the message reads $b -> $c -> $b.
      if (mark[callee] == kOnPath) {
        std::vector<std::string> names;
        size_t i = 0;
        while (path[i].rule != callee) ++i;
        for (; i < path.size(); ++i) {
          names.push_back(RuleName(parse_data, rules[path[i].rule].first));
        }
        names.push_back(RuleName(parse_data, rules[callee].first));
        return Status(SRGS_SYNTAX_ERROR, "Abnf error: Recursive rule reference: " +
                                             absl::StrJoin(names, " -> "));
      }
      if (mark[callee] == kNew) {
        // The path does not hold the callee yet, so a chain of 1000 rules passes and entering the
        // 1001st is refused.
        if (path.size() >= kMaxRuleReferenceDepth) {
          return Status(GENERIC_ABNF_COMPILER_FAILURE,
                        absl::StrCat("Abnf error: Grammar too deep: rule references from ",
                                     RuleName(parse_data, rules[root].first), " nest more than ",
                                     kMaxRuleReferenceDepth, " rules deep at ",
                                     RuleName(parse_data, rules[callee].first), "."));
        }
        // The push may move the frames and leave `frame` dangling, so the loop starts over and
        // takes path.back() afresh.
        enter(callee);
      } else {
        RETURN_IF_ERROR(add_to(frame.rule, callee));
      }
      continue;
    }
    const int done = frame.rule;
    mark[done] = kDone;
    path.pop_back();
    // The caller added nothing when it entered this rule, so the finished size is passed up now.
    // The root has no caller.
    if (!path.empty()) RETURN_IF_ERROR(add_to(path.back().rule, done));
  }
  return Status::OK();
}

// The expansion of the rules from the root; an empty FST when the root has
// no rule. Only the rules the root reaches take part.
Status Expand(const ParseData& parse_data, const ParseData::RuleFsts& rules,
              std::unique_ptr<StdVectorFst>* out) {
  const RuleGraph graph(rules);
  const Label root_label = RootLabel(parse_data);
  // Label 0 is epsilon and a missing symbol has a negative key, so neither may name a root.
  const int root = root_label >= 1 ? graph.Find(root_label) : -1;
  if (root < 0) {
    *out = std::make_unique<StdVectorFst>();
    return Status::OK();
  }
  std::vector<bool> reached(rules.size(), false);
  std::vector<int> todo = {root};
  reached[root] = true;
  size_t count = 1;
  while (!todo.empty()) {
    const int rule = todo.back();
    todo.pop_back();
    for (int callee : graph.Callees(rule)) {
      if (!reached[callee]) {
        // Marked when queued, not when taken, so a rule goes in once and the loop ends even on a
        // cycle.
        reached[callee] = true;
        ++count;
        todo.push_back(callee);
      }
    }
  }
  // A lone rule is copied as it is. `$a = $a` also has a count of 1, and the callee test is what
  // sends it on to ExpandRules.
  if (count == 1 && graph.Callees(root).empty()) {
    *out = std::make_unique<StdVectorFst>(*rules[root].second);
    return Status::OK();
  }
  abnf_fst_ops::RuleList list;
  for (size_t i = 0; i < rules.size(); ++i) {
    // Of several rules with one label only the last is called.
    if (reached[i] && graph.Find(rules[i].first) == static_cast<int>(i)) {
      list.emplace_back(static_cast<Label>(rules[i].first), rules[i].second.get());
    }
  }
  auto expanded = std::make_unique<StdVectorFst>();
  if (!abnf_fst_ops::ExpandRules(list, root_label, expanded.get())) {
    return Status(GENERIC_ABNF_COMPILER_FAILURE, "Abnf error: Recursive rule references.");
  }
  *out = std::move(expanded);
  return Status::OK();
}

// A two-state FST from start to final: one arc marker:marker, or (silent)
// two arcs 0:0 and marker:0.
StdVectorFst MarkerFst(Label marker, bool silent) {
  StdVectorFst fst;
  const auto start = fst.AddState();
  const auto final_state = fst.AddState();
  fst.SetStart(start);
  fst.SetFinal(final_state, StdArc::Weight::One());
  if (silent) {
    fst.AddArc(start, StdArc(0, 0, StdArc::Weight::One(), final_state));
    fst.AddArc(start, StdArc(marker, 0, StdArc::Weight::One(), final_state));
  } else {
    fst.AddArc(start, StdArc(marker, marker, StdArc::Weight::One(), final_state));
  }
  return fst;
}

// Wraps fst in "<S>" ... "</S>" over a copy of its tables (or of `fallback`
// where it has none) that holds the markers too.
void AppendSilence(const nlp_fst::SymbolTable& fallback, bool silent, StdVectorFst* fst) {
  const nlp_fst::SymbolTable* in = fst->InputSymbols() ? fst->InputSymbols() : &fallback;
  const nlp_fst::SymbolTable* out = fst->OutputSymbols() ? fst->OutputSymbols() : &fallback;
  // Copied so that adding the markers leaves the FST's own tables and `all` unchanged.
  std::unique_ptr<nlp_fst::SymbolTable> isymbols(in->Copy());
  std::unique_ptr<nlp_fst::SymbolTable> osymbols(out->Copy());
  // When not silent, the label from the input table also goes on the output side, so both tables
  // must number the markers alike. They do for the grammar FST, whose two tables are both Gwords.
  const auto begin = static_cast<Label>(isymbols->AddSymbol("<S>"));
  const auto end = static_cast<Label>(isymbols->AddSymbol("</S>"));
  osymbols->AddSymbol("<S>");
  osymbols->AddSymbol("</S>");
  fst->SetInputSymbols(isymbols.get());
  fst->SetOutputSymbols(osymbols.get());
  abnf_fst_ops::ConcatAround(MarkerFst(begin, silent), fst, MarkerFst(end, silent));
  abnf_fst_ops::Trim(fst);
}

}  // namespace

Status CheckRuleReferences(const ParseData& parse_data) {
  RETURN_IF_ERROR(WalkFromRoot(parse_data, parse_data.grammar_rule_fsts));
  return WalkFromRoot(parse_data, parse_data.semantic_rule_fsts);
}

void NormalizeArcWeights(nlp_fst::StdMutableFst* fst) {
  using LogWeight = nlp_fst::LogWeight;
  for (StdArc::StateId s = 0; s < fst->NumStates(); ++s) {
    LogWeight total = LogWeight::Zero();
    for (nlp_fst::ArcIterator<nlp_fst::StdMutableFst> it(*fst, s); !it.Done(); it.Next()) {
      total = Plus(total, LogWeight(it.Value().weight.Value()));
    }
    // A state without arcs, or with infinite costs alone, has a Zero total, and dividing by it
    // would not give a number.
    if (total == LogWeight::Zero()) continue;
    for (nlp_fst::MutableArcIterator<nlp_fst::StdMutableFst> it(fst, s); !it.Done();
         it.Next()) {
      StdArc arc = it.Value();
      arc.weight = StdArc::Weight(Divide(LogWeight(arc.weight.Value()), total).Value());
      it.SetValue(arc);
    }
  }
}

Status ToFsts(ParseData* parse_data, bool normalize, bool append_silence,
              const std::set<std::string>& words,
              std::unique_ptr<StdVectorFst>* grammar_out,
              std::unique_ptr<StdVectorFst>* semantics_out) {
  for (auto* rules : {&parse_data->grammar_rule_fsts, &parse_data->semantic_rule_fsts}) {
    for (auto& rule : *rules) abnf_fst_ops::SortByInput(rule.second.get());
  }
  std::unique_ptr<StdVectorFst> semantics;
  // Semantics goes first, so its error is the one returned if both expansions would fail.
  RETURN_IF_ERROR(Expand(*parse_data, parse_data->semantic_rule_fsts, &semantics));
  std::unique_ptr<StdVectorFst> grammar;
  RETURN_IF_ERROR(Expand(*parse_data, parse_data->grammar_rule_fsts, &grammar));

  // The words that have a key in "all", in byte order, then "$ROOT".
  nlp_fst::SymbolTable gwords("Gwords");
  gwords.AddSymbol("<epsilon>");
  abnf_fst_ops::LabelPairs pairs;
  for (const std::string& word : words) {
    const int64_t key = parse_data->all.Find(word);
    // Skipped before AddSymbol, so a word without a key leaves no gap in the new numbers: if the
    // second of three words is missing, the others get 1 and 2.
    if (key < 1) continue;
    pairs.emplace_back(static_cast<Label>(key), static_cast<Label>(gwords.AddSymbol(word)));
  }
  gwords.AddSymbol("$ROOT");
  abnf_fst_ops::RelabelBoth(grammar.get(), pairs);
  // The new labels can break the arc order made at the start, so the arcs are sorted again.
  abnf_fst_ops::SortByInput(grammar.get());
  grammar->SetInputSymbols(&gwords);
  grammar->SetOutputSymbols(&gwords);
  // Runs before the markers go on, and on the grammar FST alone; the semantics FST keeps its
  // weights.
  if (normalize) NormalizeArcWeights(grammar.get());

  if (append_silence) {
    AppendSilence(gwords, /*silent=*/false, grammar.get());
    AppendSilence(parse_data->all, /*silent=*/true, semantics.get());
  } else {
    abnf_fst_ops::Trim(grammar.get());
    abnf_fst_ops::Trim(semantics.get());
  }
  *grammar_out = std::move(grammar);
  *semantics_out = std::move(semantics);
  return Status::OK();
}

}  // namespace speech
