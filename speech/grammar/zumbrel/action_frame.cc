/*
 * Builds frames of actions from configs and keeps one loaded action per export name in a cache
 * owned by the manager. LoadActionFrame calls AddActionToFrame for each config, which takes the
 * lock and passes a loading factory to AddSharedAction, which runs it only when the cache has no
 * such name. Combine takes its actions from the same cache and loads nothing. mutex_ guards the
 * cache, not the frames, so callers must not change one frame from two threads at once.
 */
#include "speech/grammar/zumbrel/action_frame.h"

#include <utility>

#include "base/logging.h"
#include "speech/common/error_codes.h"
#include "speech/portable/core/path.h"

namespace speech {
namespace zumbrel {

bool ActionFrame::AddAction(std::shared_ptr<Action> action) {
  ActionList* list = mutable_actions();
  // The insert is also the duplicate test, and it comes before the push, so a refused action
  // changes neither the set nor the list.
  if (!export_names_.insert(action->export_name()).second) return false;
  list->push_back(std::move(action));
  return true;
}

std::string ActionFrameManager::FarFileName(const ActionConfig& config) {
  // Presence decides here, not content: a far_filename that is set but empty still wins over
  // action_name.
  std::string name = config.has_far_filename() ? config.far_filename() : config.action_name();
  if (config.use_edited_fst()) name += "_edited";
  return name + ".far";
}

std::shared_ptr<Action>* ActionFrameManager::FindHolderOrNull(const std::string& name) {
  auto it = cache_.find(name);
  return it == cache_.end() ? nullptr : &it->second;
}

Status ActionFrameManager::AddSharedAction(const std::string& key, const ActionFactory& factory,
                                           ActionFrame* frame) {
  frame->mutable_actions();
  if (std::shared_ptr<Action>* cached = FindHolderOrNull(key)) {
    // A false from AddAction is ignored: a name the frame already lists counts as success and gets
    // no second entry.
    frame->AddAction(*cached);
    return Status::OK();
  }
  CHECK(factory);
  Action* created = factory();
  if (created == nullptr) {
    return Status(GENERIC_GRAMMAR_SEMANTIC_ERROR, "Unable to create new action");
  }
  std::shared_ptr<Action> action(created);
  // Reached only after the factory succeeded, so a failed load is tried again at the next request.
  cache_.emplace(key, action);
  frame->AddAction(std::move(action));
  return Status::OK();
}

Status ActionFrameManager::AddActionToFrame(const ActionConfig& config,
                                            const std::string& resource_path,
                                            ActionFrame* frame) {
  // Held during Load too, so two threads asking for the same new name cannot both load it.
  MutexLock lock(&mutex_);
  const std::string path = JoinPath(resource_path, FarFileName(config));
  Status loaded;
  // The factory can only report failure as null, so loaded carries the reason out to the message
  // built below.
  const Status status = AddSharedAction(
      config.export_name(),
      [&]() -> Action* {
        auto* action = new Action(path, config);
        loaded = action->Load();
        if (!loaded.ok()) {
          delete action;
          return nullptr;
        }
        return action;
      },
      frame);
  if (status.ok() || loaded.ok()) return status;
  // Where the grammar was looked for: the archive and the rule's key, so a
  // misnamed file or action shows which.
  const std::string source =
      config.has_far_data() ? std::string("the configured far_data bytes") : path;
  return Status(status.code(), std::string(status.Message()) + ": rule ZUMBREL_" +
                                   config.action_name() + " in " + source + " (" +
                                   std::string(loaded.Message()) + ")");
}

Status ActionFrameManager::LoadActionFrame(const ActionSetConfig& set, ActionFrame* frame) {
  frame->Clear();
  for (const ActionConfig& config : set.action()) {
    // Stops at the first failure, with the earlier actions of the set still in the frame.
    RETURN_IF_ERROR(AddActionToFrame(config, set.resource_path(), frame));
  }
  return Status::OK();
}

Status ActionFrameManager::Combine(const ActionFrame& a, const ActionFrame& b,
                                   ActionFrame* output) {
  // Every action is looked up before the output changes: a frame of another
  // manager leaves it as it was.
  std::vector<std::shared_ptr<Action>> actions;
  {
    MutexLock lock(&mutex_);
    for (const ActionFrame* frame : {&a, &b}) {
      for (int i = 0; i < frame->size(); ++i) {
        const std::string& name = frame->action(i)->export_name();
        std::shared_ptr<Action>* holder = FindHolderOrNull(name);
        if (holder == nullptr) {
          return Status(GENERIC_GRAMMAR_SEMANTIC_ERROR,
                        "Combine: action '" + name +
                            "' is not held by this manager; both frames must come from it");
        }
        actions.push_back(*holder);
      }
    }
  }
  output->mutable_actions();
  // AddAction drops repeats: frames of a, b and b, c give a, b, c.
  for (const std::shared_ptr<Action>& action : actions) output->AddAction(action);
  return Status::OK();
}

}  // namespace zumbrel
}  // namespace speech
