/*
 * Turns a comma-separated text into a Script and plays it back as a context-aware model whose
 * calls can be inspected. AddScriptedModel builds a definition, the manager's build step leads to
 * CreateScriptedModel, and that parses the text and moves the Script into the model. The Script is
 * constant from then on; the call log is the only state that changes, and mu_ guards it because
 * the const operations write to it.
 */
#include "speech/vesko3/context/testing/scripted_context_model.h"

#include <memory>

#include "absl/strings/str_split.h"
#include "speech/portable/fst/nlp_fst.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/resource/resource.pb.h"
#include "speech/vesko3/resource/string_params.pb.h"

namespace context_testing {

using speech::common::RecognitionContext;
using vesko::Res;

bool ParseScript(const std::string& text, Script* script) {
  *script = Script();
  // Empty steps are skipped, so an empty text or a trailing comma is valid. Spaces are not
  // trimmed: "can, fail" is rejected because " fail" matches no step.
  for (absl::string_view step : absl::StrSplit(text, ',', absl::SkipEmpty())) {
    if (step == "can") {
      script->can_process = true;
    } else if (step == "cannot") {
      script->can_process = false;
    } else if (step == "fail") {
      script->fail = true;
    } else if (absl::ConsumePrefix(&step, "add:")) {
      // Splits at the first '=' only: "add:.x=a=b" gives suffix ".x" and source "a=b", while
      // "add:.x" leaves the source empty.
      std::pair<std::string, std::string> product =
          absl::StrSplit(step, absl::MaxSplits('=', 1));
      script->products.push_back(std::move(product));
    } else {
      // The steps before the unknown one have already been applied to *script, so its content is
      // of no use after false.
      return false;
    }
  }
  return true;
}

// Keeps the application name rather than the whole context, as a string of its own that outlives
// the caller's context.
void ScriptedModel::Record(const char* operation, const std::string& argument,
                           const RecognitionContext& context) const {
  MutexLock lock(&mu_);
  calls_.push_back({operation, argument, context.application_name()});
}

// Returns a copy made under the lock, so a caller can go through it while other threads add calls.
std::vector<ScriptedModel::Call> ScriptedModel::calls() const {
  MutexLock lock(&mu_);
  return calls_;
}

std::vector<std::string> ScriptedModel::operations() const {
  std::vector<std::string> out;
  for (const Call& call : calls()) out.push_back(call.operation);
  return out;
}

bool ScriptedModel::CanProcess(const RecognitionContext& context) const {
  Record("CanProcess", "", context);
  return script_.can_process;
}

Res ScriptedModel::CompileToDisk(const RecognitionContext& context,
                                 const std::string& output_dir,
                                 const std::string& /*second_path*/) const {
  // Recorded before the outcome is decided, so a scripted failure appears in the log too.
  Record("CompileToDisk", output_dir, context);
  return script_.fail ? Res(vesko::INVALID_PARAMETER, "scripted failure") : Res();
}

Res ScriptedModel::CompileToResourceManager(const std::string& resource_name,
                                            const RecognitionContext& context,
                                            vesko::ResourceManager* manager) const {
  Record("CompileToResourceManager", resource_name, context);
  // With resource name "N", the product ".x" is stored as "N.x". The first product that can't be
  // added ends the call with its error, and later ones are not tried.
  for (const auto& [suffix, source] : script_.products) {
    const std::string name = resource_name + suffix;
    if (source.empty()) {
      auto fst = std::make_unique<nlp_fst::StdVectorFst>();
      // The extra parentheses keep the comma between the template arguments from splitting the
      // macro's argument.
      RETURN_IF_ERROR((vesko::AddResourceToManager<nlp_fst::StdVectorFst,
                                                   const nlp_fst::StdFst>(
          name, &fst, manager)));
    } else {
      RETURN_IF_ERROR(manager->CopyResource(*manager, source, name));
    }
  }
  // Checked last, so a test can look at products left behind by a failed compilation.
  return script_.fail ? Res(vesko::INVALID_PARAMETER, "scripted failure") : Res();
}

namespace {

Res CreateScriptedModel(const vesko::Params& params, const vesko::Dirs& /*dirs*/,
                        const vesko::ResourceManager& /*manager*/,
                        ScriptedModel** out) {
  Script script;
  const std::string& text = params.GetExtension(vesko::StringResourceParams::id).value();
  if (!ParseScript(text, &script)) {
    return Res(vesko::INVALID_PARAMETER, "bad script: " + text);
  }
  *out = new ScriptedModel(std::move(script));
  return Res();
}

}  // namespace

TestScriptedModelResourceBuilder::TestScriptedModelResourceBuilder()
    : ResourceBuilderBase("TestScriptedModel",
                          vesko::DependentFactory<ScriptedModel>(&CreateScriptedModel)) {}

REGISTER_CLASS(TestScriptedModelResourceBuilder);

const ScriptedModel* AddScriptedModel(const std::string& name,
                                      const std::string& script,
                                      vesko::ResourceManager* manager) {
  vesko::ResourceDef def;
  def.set_name(name);
  def.set_classname("TestScriptedModel");
  def.mutable_params()->MutableExtension(vesko::StringResourceParams::id)->set_value(script);
  // Any build error ends up as null and its message is dropped.
  if (!vesko::ResourceManager::BuildResource(def, {}, manager).ok()) return nullptr;
  // Asks for the interface type because the builder publishes the model as a const
  // ContextAwareModel; the cast below gets back to the scripted class.
  const vesko::ContextAwareModel* model = nullptr;
  if (!manager->GetResource(name, &model).ok()) return nullptr;
  return dynamic_cast<const ScriptedModel*>(model);
}

}  // namespace context_testing
