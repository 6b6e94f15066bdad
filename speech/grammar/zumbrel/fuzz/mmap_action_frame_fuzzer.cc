// Feeds arbitrary bytes to the tagger's memory-mapped action-frame file as
// an application names it: the manager maps the file and caches one action
// per FST, every cached action's FST is walked, a frame of all the file's
// names is built from the cache and a text is tagged with it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"
#include "fuzz/resource_fuzzing.h"
#include "speech/grammar/zumbrel/mmap_action_frame.h"
#include "speech/grammar/zumbrel/tagger.h"
#include "speech/grammar/zumbrel/validator_manager.h"

namespace {

using speech::zumbrel::ActionConfig;
using speech::zumbrel::ActionFrame;
using speech::zumbrel::ActionSetConfig;

// Accepts every value as it stands.
class PlainValidators : public speech::zumbrel::ValidatorManager {
 public:
  speech::Status Init(const speech::zumbrel::ZumbrelConfig&) override {
    return speech::Status::OK();
  }
  float Score(const std::string&, const std::string&) override { return 0.5f; }
  bool HasValidator(const std::string&) override { return false; }
  bool Canonicalize(const std::string&, const std::string& value, std::string* out) override {
    *out = value;
    return true;
  }
};

speech::zumbrel::Tagger* SharedTagger() {
  static speech::zumbrel::Tagger* tagger = [] {
    speech::zumbrel::ZumbrelConfig config;
    config.set_language("en-US");
    config.mutable_validator_manager_config()->set_dot_in_emails("dot");
    config.mutable_validator_manager_config()->set_at_in_emails("at");
    config.mutable_validator_manager_config()->set_dot_in_urls("dot");
    auto* t = new speech::zumbrel::Tagger(config);
    fuzz::Require(t->Init().ok());
    return t;
  }();
  return tagger;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FLAGS_fst_error_fatal = false;  // as the engine sets it at load
  const std::string path = fuzz::WriteInput("frames.bin", data, size);
  speech::zumbrel::MMapActionFrameManager manager(path);
  if (!manager.Init().ok()) {
    fuzz::Require(manager.num_fsts() == 0 && manager.internal_frame() == nullptr);
    return 0;
  }
  const ActionFrame& cached = *manager.internal_frame();
  ActionSetConfig set;
  set.set_resource_path(fuzz::TempDir() + "/no_such_dir");
  for (int i = 0; i < cached.size(); ++i) {
    const std::shared_ptr<speech::zumbrel::Action> action = cached.action(i);
    fuzz::Require(action != nullptr && action->action_fst() != nullptr);
    fuzz::WalkFst(*action->action_fst());
    ActionConfig* config = set.add_action();
    config->set_action_name(action->action_name());
    config->set_export_name(action->export_name());
  }
  ActionFrame frame;
  if (!manager.LoadActionFrame(set, &frame).ok()) return 0;
  PlainValidators validators;
  speech::zumbrel::Hypotheses hypotheses;
  SharedTagger()->Tag(frame, "wake me at seven", &validators, &hypotheses);
  return 0;
}
