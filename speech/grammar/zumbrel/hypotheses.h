// The hypotheses of one tagging call, per action: pruned by score,
// canonicalized by the validators and ranked into the tagger's results.
#ifndef SPEECH_GRAMMAR_ZUMBREL_HYPOTHESES_H_
#define SPEECH_GRAMMAR_ZUMBREL_HYPOTHESES_H_

#include <utility>
#include <vector>

#include "speech/grammar/zumbrel/decoder.h"
#include "speech/grammar/zumbrel/zumbrel_tagger_results.pb.h"

namespace speech {
namespace zumbrel {

class Action;
class ValidatorManager;

// Hypotheses below this score are pruned.
inline constexpr float kMinHypothesisScore = 0.5f;

// Fills result from the hypothesis of the action.
void HypothesisToResult(const Hypothesis& hypothesis, const Action& action,
                        HypothesisResult* result);

// Ranking: higher score, then fewer arguments, then the greater action name,
// then the greater tagged text.
bool HypothesisResultLess(const HypothesisResult& a, const HypothesisResult& b);

// Actions are borrowed and must outlive the object; they are kept in the
// order Set first saw them, so ties rank the same from run to run.
class Hypotheses {
 public:
  Hypotheses() = default;
  Hypotheses(const Hypotheses&) = delete;
  Hypotheses& operator=(const Hypotheses&) = delete;

  // Replaces the action's hypotheses.
  void Set(const Action* action, HypothesisList hypotheses);
  // Logs every hypothesis in its debug form.
  void LogAll() const;
  // Keeps the hypotheses scoring at least 0.5, and with retain_only_best
  // only those that tie for the top; true when an action remains.
  bool Prune(bool retain_only_best);
  // Validates every hypothesis; true when one passed. Nothing is removed.
  bool Validate(ValidatorManager* validators);
  // Appends the n best results; true when any hypothesis existed.
  bool GetNBest(int n, ZumbrelTaggerResults* results) const;

  bool empty() const { return actions_.empty(); }
  // The actions and their hypotheses, in order.
  const std::vector<std::pair<const Action*, HypothesisList>>& actions() const {
    return actions_;
  }

 private:
  template <typename Keep>
  bool KeepOnly(Keep keep);

  std::vector<std::pair<const Action*, HypothesisList>> actions_;
};

}  // namespace zumbrel
}  // namespace speech

#endif  // SPEECH_GRAMMAR_ZUMBREL_HYPOTHESES_H_
