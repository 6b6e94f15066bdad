// Action frames (the actions offered at one moment) and the manager that
// builds them, sharing one loaded action per export name.
#ifndef SPEECH_GRAMMAR_ZUMBREL_ACTION_FRAME_H_
#define SPEECH_GRAMMAR_ZUMBREL_ACTION_FRAME_H_

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "speech/common/status.h"
#include "speech/grammar/zumbrel/action.h"
#include "speech/grammar/zumbrel/zumbrel_config.pb.h"

namespace speech {
namespace zumbrel {

class ActionFrame {
 public:
  using ActionList = std::vector<std::shared_ptr<Action>>;

  // False, and no change, when an action of the same export name is listed.
  bool AddAction(std::shared_ptr<Action> action);
  int size() const { return actions_ ? static_cast<int>(actions_->size()) : 0; }
  const std::shared_ptr<Action>& action(int i) const { return (*actions_)[i]; }

 private:
  friend class ActionFrameManager;
  ActionList* mutable_actions() {
    if (actions_ == nullptr) actions_ = std::make_unique<ActionList>();
    return actions_.get();
  }
  // Drops the listed actions.
  void Clear() {
    actions_ = std::make_unique<ActionList>();
    export_names_.clear();
  }

  std::unique_ptr<ActionList> actions_;
  // The listed export names, so that adding stays cheap for large frames.
  std::set<std::string> export_names_;
};

class ActionFrameManager {
 public:
  using ActionFactory = std::function<Action*()>;

  ActionFrameManager() = default;
  virtual ~ActionFrameManager() = default;
  ActionFrameManager(const ActionFrameManager&) = delete;
  ActionFrameManager& operator=(const ActionFrameManager&) = delete;

  // Adds the cached action of the config's export name, or loads it from
  // resource_path joined with its FAR file name.
  Status AddActionToFrame(const ActionConfig& config, const std::string& resource_path,
                          ActionFrame* frame);
  // Replaces the frame's actions by those of the set, in order.
  Status LoadActionFrame(const ActionSetConfig& set, ActionFrame* frame);
  // Appends the actions of a and then of b to output. Both frames must come
  // from this manager: an action it does not hold is an error, and output
  // is left unchanged.
  Status Combine(const ActionFrame& a, const ActionFrame& b, ActionFrame* output);

  // The FAR file name of an action: far_filename or action_name, then
  // "_edited" when use_edited_fst, then ".far".
  static std::string FarFileName(const ActionConfig& config);

 protected:
  // Adds the cached action of key to the frame, or the one the factory
  // makes (then cached). Callers hold mutex_.
  Status AddSharedAction(const std::string& key, const ActionFactory& factory,
                         ActionFrame* frame) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  std::shared_ptr<Action>* FindHolderOrNull(const std::string& name)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  Mutex mutex_;

 private:
  std::map<std::string, std::shared_ptr<Action>> cache_ ABSL_GUARDED_BY(mutex_);
};

}  // namespace zumbrel
}  // namespace speech

#endif  // SPEECH_GRAMMAR_ZUMBREL_ACTION_FRAME_H_
