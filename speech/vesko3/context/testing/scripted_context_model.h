// Test double of a context-aware model: follows a script and records every
// call it receives.
//
// A script is a comma-separated list of steps:
//   "can" / "cannot"      what CanProcess answers (default "can")
//   "add:SUFFIX"          CompileToResourceManager adds an empty FST under
//                         the resource name followed by SUFFIX
//   "add:SUFFIX=SOURCE"   ... adds SUFFIX as an alias of resource SOURCE
//   "fail"                the compile operations fail with INVALID_PARAMETER
//                         "scripted failure", after the products are added
// The builder "TestScriptedModelResourceBuilder" (resource class
// "TestScriptedModel") reads the script from the vesko.StringResourceParams
// value of the definition.
#ifndef SPEECH_VESKO3_CONTEXT_TESTING_SCRIPTED_CONTEXT_MODEL_H_
#define SPEECH_VESKO3_CONTEXT_TESTING_SCRIPTED_CONTEXT_MODEL_H_

#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "speech/vesko3/context/context_aware_model.h"
#include "speech/vesko3/resource/resource_builder.h"

namespace context_testing {

struct Script {
  bool can_process = true;
  // (suffix, source); an empty source adds a new empty FST.
  std::vector<std::pair<std::string, std::string>> products;
  bool fail = false;
};

// False for an unknown step.
bool ParseScript(const std::string& text, Script* script);

class ScriptedModel : public vesko::ContextAwareModel {
 public:
  struct Call {
    std::string operation;  // "CanProcess", "CompileToResourceManager", ...
    std::string argument;   // the resource name or output directory
    std::string application_name;  // of the context it was given
  };

  explicit ScriptedModel(Script script) : script_(std::move(script)) {}

  bool CanProcess(const speech::common::RecognitionContext& context) const override;
  speech::Status CompileToDisk(const speech::common::RecognitionContext& context,
                               const std::string& output_dir,
                               const std::string& second_path) const override;
  speech::Status CompileToResourceManager(
      const std::string& resource_name,
      const speech::common::RecognitionContext& context,
      vesko::ResourceManager* manager) const override;

  std::vector<Call> calls() const;
  // The operations alone, in order.
  std::vector<std::string> operations() const;

 private:
  void Record(const char* operation, const std::string& argument,
              const speech::common::RecognitionContext& context) const;

  const Script script_;
  mutable Mutex mu_;
  mutable std::vector<Call> calls_;  // guarded by mu_
};

class TestScriptedModelResourceBuilder
    : public vesko::ResourceBuilderBase<ScriptedModel,
                                        const vesko::ContextAwareModel> {
 public:
  TestScriptedModelResourceBuilder();
};

// Stores a scripted model in manager under name; returns it (owned by the
// manager) or null for a bad script.
const ScriptedModel* AddScriptedModel(const std::string& name,
                                      const std::string& script,
                                      vesko::ResourceManager* manager);

}  // namespace context_testing

#endif  // SPEECH_VESKO3_CONTEXT_TESTING_SCRIPTED_CONTEXT_MODEL_H_
