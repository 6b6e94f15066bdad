/*
 * Prepares a session's manager in two steps: it compiles the recognition context into biasing
 * resources, then fills names that are still absent from the configured backoff aliases. The order
 * matters, because an alias is skipped when its name already exists, so products of the context
 * take precedence over the fallbacks. A context that cannot be applied is only logged, and the
 * aliases then stand in for what it would have provided. Lookup and alias errors do fail the
 * build.
 */
#include "speech/vesko3/context/context_session_resource.h"

#include <memory>

#include "base/logging.h"
#include "speech/portable/fst/nlp_fst.h"
#include "speech/vesko3/api/recognizer_session_params.pb.h"
#include "speech/vesko3/context/context_aware_model.h"
#include "speech/vesko3/context/redacted_text.h"

namespace vesko {

using speech::common::RecognitionContext;

Res ContextSessionResourceBuilder::Build(const std::string& name,
                                         const Params& params,
                                         ResourceManager* manager) {
  const RecognizerSessionParams& session =
      params.GetExtension(RecognizerSessionParams::id);
  const ContextParams& context_params = params.GetExtension(ContextParams::id);

  const RecognitionContext* context =
      session.has_recognition_context() ? &session.recognition_context() : nullptr;
  // A context stored in the manager replaces the one from the session parameters. If the reference
  // is set but no such resource exists, the session's own context stays in use, and with neither
  // the context step is skipped.
  if (context_params.has_recognition_context_ref() &&
      manager->HasResource(context_params.recognition_context_ref())) {
    const RecognitionContext* fixed = nullptr;
    RETURN_IF_ERROR(
        manager->GetResource(context_params.recognition_context_ref(), &fixed));
    context = fixed;
  }
  if (context != nullptr) {
    RETURN_IF_ERROR(ApplyContext(context_params, *context, name, manager));
  }

  for (const BackoffAlias& alias : context_params.backoff_alias()) {
    // A visible name wins over its alias, whatever the alias holds.
    if (manager->HasResource(alias.alias())) continue;
    // Equal flags mean that both or neither were given, and both cases are refused. The test runs
    // only for aliases that are still needed, so a malformed entry whose name already exists goes
    // unreported.
    if (alias.has_ref() == alias.has_null_type()) {
      return Res(INVALID_PARAMETER, "Must have *either* null_type or ref.");
    }
    if (alias.has_ref()) {
      // Source and target are the same manager, and entries are handled in order, so a reference
      // may name an alias made by an earlier entry.
      RETURN_IF_ERROR(manager->CopyResource(*manager, alias.ref(), alias.alias()));
    } else {
      RETURN_IF_ERROR(MakeNullResource(alias, manager));
    }
  }
  return Res();
}

// Returns an error only when the model's name cannot be resolved. Without a model reference the
// context is ignored silently.
Res ContextSessionResourceBuilder::ApplyContext(const ContextParams& params,
                                                const RecognitionContext& context,
                                                const std::string& name,
                                                ResourceManager* manager) {
  if (!params.has_context_model_ref()) return Res();
  const ContextAwareModel* model = nullptr;
  RETURN_IF_ERROR(manager->GetResource(params.context_model_ref(), &model));
  // The context holds personal text (contact and application names): only
  // its redacted form is logged.
  if (model->CanProcess(context)) {
    // The status is logged and not returned, so a failed compile does not end the session's setup.
    // Products added before the failure stay in the manager, and aliases with their names are then
    // skipped.
    const Res status = model->CompileToResourceManager(name, context, manager);
    if (status.IsError()) {
      LOG(WARNING) << "RecognitionContext not applied: " << status.ToString()
                   << RedactedCopy(context).Utf8DebugString();
    }
  } else {
    LOG(WARNING) << "ContextAwareModel " << params.context_model_ref()
                 << " cannot process the following RecognitionContext:\n"
                 << RedactedCopy(context).Utf8DebugString();
  }
  return Res();
}

Res ContextSessionResourceBuilder::MakeNullResource(const BackoffAlias& alias,
                                                    ResourceManager* manager) {
  // The switch is on an int so that default also takes values outside the enum and can print them
  // as a number.
  switch (static_cast<int>(alias.null_type())) {
    case BackoffAlias::NULL_FST: {
      // A newly made FST has no states and so accepts nothing. It is added under the base type
      // const StdFst, not under its own class.
      auto fst = std::make_unique<nlp_fst::StdVectorFst>();
      return AddResourceToManager<nlp_fst::StdVectorFst, const nlp_fst::StdFst>(
          alias.alias(), &fst, manager);
    }
    case BackoffAlias::NULL_WORDLIST: {
      // The table is not quite empty: it holds the one symbol "<epsilon>".
      auto words = std::make_unique<nlp_fst::SymbolTable>("<unspecified>");
      words->AddSymbol("<epsilon>");
      return AddResourceToManager<nlp_fst::SymbolTable, const nlp_fst::SymbolTable>(
          alias.alias(), &words, manager);
    }
    default:
      return Res(BAD_PROTO_FILE, "Unknown BackoffAlias.NullType: " +
                                     std::to_string(static_cast<int>(alias.null_type())));
  }
}

}  // namespace vesko
