/*
 * Holds the scored hypotheses of a text grouped by action, narrows them and turns them into ranked
 * result protos. Set fills the per-action lists, Prune drops low scores along with actions left
 * empty, and Validate has the hypotheses canonicalize their arguments in place. GetNBest then
 * copies what is left into protos and sorts the copies. These steps share actions_, so a result
 * reflects whichever of them ran before it.
 */
#include "speech/grammar/zumbrel/hypotheses.h"

#include <algorithm>
#include <string>

#include "absl/strings/ascii.h"
#include "base/logging.h"
#include "re2/re2.h"
#include "speech/grammar/zumbrel/action.h"
#include "speech/grammar/zumbrel/validator_manager.h"

namespace speech {
namespace zumbrel {

void HypothesisToResult(const Hypothesis& hypothesis, const Action& action,
                        HypothesisResult* result) {
  // The first group is lazy, so the spaces before the marker fall outside \1. The pattern is
  // compiled once and kept for the life of the process.
  static const RE2* const kGrmMarker = new RE2("(.*?)[ ]*N_:(.*)");
  result->set_action_export_name(action.export_name());
  result->set_action_name(action.action_name());
  result->set_score(hypothesis.score());
  result->set_tagged_hypothesis(hypothesis.tagged_text());
  for (const std::unique_ptr<Argument>& argument : hypothesis.arguments()) {
    ActionArgument* out = result->add_action_argument();
    out->set_name(action.ExportVariableName(argument->name));
    out->set_score(argument->score);
    out->set_value(argument->canonical_value);
    ArgumentType type = USER_DEFINED;
    // The parse takes exact enum names, so "num" in lower case ends up as USER_DEFINED while "NUM"
    // does not.
    if (!ArgumentType_Parse(argument->type, &type)) type = USER_DEFINED;
    out->set_type(type);
    std::string unnormalized = argument->value;
    if (type == GRM) {
      // "turn on   N_:turn_on" becomes "turn on". Without a marker nothing is replaced, and only
      // the strip below acts: "plain  " becomes "plain".
      RE2::GlobalReplace(&unnormalized, *kGrmMarker, "\\1");
      absl::StripTrailingAsciiWhitespace(&unnormalized);
    }
    out->set_unnormalized_value(unnormalized);
  }
}

bool HypothesisResultLess(const HypothesisResult& a, const HypothesisResult& b) {
  // True means a ranks ahead of b, hence the reversed comparison. Results equal in every key
  // compare false both ways, which leaves their order to the stable sort.
  if (a.score() != b.score()) return a.score() > b.score();
  if (a.action_argument_size() != b.action_argument_size()) {
    return a.action_argument_size() < b.action_argument_size();
  }
  if (a.action_name() != b.action_name()) return a.action_name() > b.action_name();
  return a.tagged_hypothesis() > b.tagged_hypothesis();
}

void Hypotheses::Set(const Action* action, HypothesisList hypotheses) {
  // Actions match by pointer, not by name. One set again keeps its old place in the order.
  for (auto& entry : actions_) {
    if (entry.first == action) {
      entry.second = std::move(hypotheses);
      return;
    }
  }
  actions_.emplace_back(action, std::move(hypotheses));
}

void Hypotheses::LogAll() const {
  for (const auto& entry : actions_) {
    for (const std::unique_ptr<Hypothesis>& hypothesis : entry.second) {
      VLOG(1) << entry.first->action_name() << " " << hypothesis->DebugString();
    }
  }
}

template <typename Keep>
bool Hypotheses::KeepOnly(Keep keep) {
  for (auto& entry : actions_) {
    HypothesisList& list = entry.second;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const std::unique_ptr<Hypothesis>& h) { return !keep(*h); }),
               list.end());
  }
  // Dropping emptied actions is what lets empty() and the return value stand for "no hypothesis
  // left".
  actions_.erase(std::remove_if(actions_.begin(), actions_.end(),
                                [](const auto& entry) { return entry.second.empty(); }),
                 actions_.end());
  return !actions_.empty();
}

bool Hypotheses::Prune(bool retain_only_best) {
  KeepOnly([](const Hypothesis& h) { return h.score() >= kMinHypothesisScore; });
  if (retain_only_best) {
    // The best score is taken across actions, so an action whose own best is lower disappears.
    // Starting at zero is enough because the survivors score at least 0.5.
    float best = 0.0f;
    for (const auto& entry : actions_) {
      for (const std::unique_ptr<Hypothesis>& h : entry.second) best = std::max(best, h->score());
    }
    KeepOnly([best](const Hypothesis& h) { return h.score() >= best; });
  }
  return !actions_.empty();
}

bool Hypotheses::Validate(ValidatorManager* validators) {
  bool any = false;
  for (auto& entry : actions_) {
    for (std::unique_ptr<Hypothesis>& hypothesis : entry.second) {
      // The loop goes on after a success, since validating also rewrites the canonical values of
      // the later hypotheses.
      if (hypothesis->Validate(validators)) any = true;
    }
  }
  return any;
}

bool Hypotheses::GetNBest(int n, ZumbrelTaggerResults* results) const {
  std::vector<HypothesisResult> all;
  for (const auto& entry : actions_) {
    for (const std::unique_ptr<Hypothesis>& hypothesis : entry.second) {
      all.emplace_back();
      HypothesisToResult(*hypothesis, *entry.first, &all.back());
    }
  }
  std::stable_sort(all.begin(), all.end(), HypothesisResultLess);
  // A negative n must be caught before the cast, which would turn it into a huge count.
  const size_t count = n <= 0 ? 0 : std::min(static_cast<size_t>(n), all.size());
  for (size_t i = 0; i < count; ++i) *results->add_hypothesis() = all[i];
  return !all.empty();
}

}  // namespace zumbrel
}  // namespace speech
