// An action: a grammar over bytes whose output marks the action's
// arguments, with the configuration that names it.
#ifndef SPEECH_GRAMMAR_ZUMBREL_ACTION_H_
#define SPEECH_GRAMMAR_ZUMBREL_ACTION_H_

#include <map>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "speech/common/status.h"
#include "speech/grammar/zumbrel/grammar_compose.h"
#include "speech/grammar/zumbrel/zumbrel_config.pb.h"
#include "speech/portable/fst/nlp_fst.h"

namespace speech {
namespace zumbrel {

class Action {
 public:
  // A grammar loaded by Load from the FAR file (or from the config's
  // far_data).
  Action(const std::string& far_file, const ActionConfig& config);
  // A grammar in memory; it must outlive the action.
  Action(const nlp_fst::StdFst* fst, const ActionConfig& config);
  ~Action();
  Action(const Action&) = delete;
  Action& operator=(const Action&) = delete;

  Status Load();

  // The lazy composition of the input with the grammar; caller-owned.
  nlp_fst::StdFst* Compose(const nlp_fst::StdFst& input);
  // The trimmed composition into the caller's output. The grammar's index
  // is built on the first call.
  void ComposeInto(const nlp_fst::StdFst& input, ConnectWorkspace* workspace,
                   ConnectedFst* output);

  // The export name of an argument name; the name itself when unmapped.
  std::string ExportVariableName(const std::string& action_var) const;

  const ActionConfig& config() const { return config_; }
  const std::string& action_name() const { return config_.action_name(); }
  const std::string& export_name() const { return config_.export_name(); }
  const std::string& description() const { return config_.description(); }
  const std::string& rule_name() const { return rule_name_; }
  const nlp_fst::StdFst* action_fst() const { return action_fst_; }

 private:
  void InitFromConfig();

  std::string far_file_;
  ActionConfig config_;
  std::string rule_name_;
  std::map<std::string, std::string> variable_map_;
  const nlp_fst::StdFst* action_fst_ = nullptr;
  bool owns_action_fst_;
  // What the grammar reads from each state, for the eager composition.
  std::unique_ptr<GrammarIndex> index_;
  Mutex mutex_;
};

}  // namespace zumbrel
}  // namespace speech

#endif  // SPEECH_GRAMMAR_ZUMBREL_ACTION_H_
