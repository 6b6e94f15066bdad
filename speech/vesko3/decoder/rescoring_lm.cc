/*
 * Turns a RescoringParams message into a rescoring LM and the weight combiner that goes with it.
 * Create gets its LM either from one CreateSingle call or from one call for each component it
 * keeps, and collects the weights in step with the LMs. It then wraps the result from the inside
 * out, replace before padding, and makes the combiner last from the model names of the finished
 * tree. Builders and decorators come from the same registry, keyed by type. Output pointers are
 * assigned only after the steps that can return an error, so an early return leaves the caller's
 * object as it was.
 */
#include "speech/vesko3/decoder/rescoring_lm.h"

#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "base/logging.h"
#include "speech/decoder2/rescoring/ngram_fst_rescoring_lm.h"
#include "speech/decoder2/rescoring/padding_rescoring_lm.h"
#include "speech/decoder2/rescoring/replace_rescoring_lm.h"
#include "speech/decoder2/rescoring/rescoring_lm_decorator.h"
#include "speech/decoder2/rescoring/weight_combiner.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/core/enum_values.h"
#include "speech/vesko3/logs/logger.h"
#include "speech/vesko3/resource/mmap_loudslm_base.h"
#include "speech/vesko3/rescoring/lattice_lm_rescorer.pb.h"
#include "speech/vesko3/rescoring/multiple_rescoring_lm.h"
#include "speech/vesko3/rescoring/non_terminal_tuple.pb.h"

namespace vesko {

namespace {

#ifdef SPEECH_PHONE_RECOGNIZER
// Whether a multiple LM takes a component of this group: one of the
// included groups when any are listed, and none of the excluded ones.
bool TakesGroup(const MultipleRescoringParams& multi,
                RescoringParams::RescoreLmGroup group) {
  auto listed = [group](const auto& groups) {
    for (int g : groups) {
      if (g == group) return true;
    }
    return false;
  };
  // The size test has to come first: listed() of an empty list is false, so without it an empty
  // include list would refuse every group instead of allowing all of them.
  if (multi.include_lm_group_size() > 0 && !listed(multi.include_lm_group())) {
    return false;
  }
  // Exclusion is tested last and therefore wins: a group that is both included and excluded is
  // refused.
  return !listed(multi.exclude_lm_group());
}
#endif

using speech_decoder::RescoringLm;
using speech_decoder::WeightCombinationParams;

// A new object of the builder class registered under type.
Res NewRegistered(RescoringParams_RescoreLmType type,
                  std::unique_ptr<RescoringLmBuilder>* out) {
  out->reset(RescoringLmBuilderRegistry::Instance::get()->Create(type));
  if (*out == nullptr) {
    // The message carries the enum's number, not its name, so an unregistered PROD_LM is reported
    // as type '2'.
    return Res(UNREGISTERED_CLASS,
               absl::StrCat("Type '", static_cast<int>(type),
                            "' is not registered."));
  }
  return Res();
}

// Wraps *lm in the decorator registered under type.
Res Decorate(RescoringParams_RescoreLmType type,
             std::unique_ptr<RescoringLm>* lm) {
  // Decorators are registered among the builders, so the new object is first held as a builder and
  // has to prove below that it is a decorator too.
  std::unique_ptr<RescoringLmBuilder> object;
  RETURN_IF_ERROR(NewRegistered(type, &object));
  // A sideways cast between two bases of one object. It gives null for a class that is only a
  // builder, such as the one under STD_FST_LM, and object then deletes it on return.
  auto* decorator =
      dynamic_cast<speech_decoder::RescoringLmDecorator*>(object.get());
  if (decorator == nullptr) {
    return Res(INITIALIZATION_ERROR,
               absl::StrCat("Type '", static_cast<int>(type),
                            "' is not a rescoring LM decorator."));
  }
  // The builder pointer gives up the object before wrapper takes it, since both point into the
  // same object and two owners would delete it twice.
  object.release();
  std::unique_ptr<RescoringLm> wrapper(decorator);
  // The inner LM moves into the decorator before *lm is overwritten; the other way round the
  // assignment would delete the LM that is to be wrapped.
  decorator->set_rescoring_lm(std::move(*lm));
  *lm = std::move(wrapper);
  return Res();
}

// Turns every tuple's symbols into labels and adds it to replace.
template <typename Tuples>
Res AddNonTerminals(const Tuples& tuples, const nlp_fst::SymbolTable& words,
                    speech_decoder::ReplaceRescoringLm* replace) {
  for (const NonTerminalTuple& tuple : tuples) {
    int32_t labels[3];
    // This order is the argument order of AddNonTerminal and also decides which symbol is reported
    // when several are unknown: the reference symbol comes first, then start, then stop.
    const std::string* symbols[3] = {&tuple.reference_symbol(),
                                     &tuple.start_symbol(),
                                     &tuple.stop_symbol()};
    for (int i = 0; i < 3; ++i) {
      const int64_t label = words.Find(*symbols[i]);
      if (label == nlp_fst::kNoSymbol) {
        // Tuples handled before this one stay in replace. Create drops the whole tree on this
        // error, so a half-filled LM does not reach its caller.
        return Res(INITIALIZATION_ERROR,
                   absl::StrCat("Unknown symbol '", *symbols[i], "'"));
      }
      labels[i] = static_cast<int32_t>(label);
    }
    replace->AddNonTerminal(labels[0], labels[1], labels[2]);
  }
  return Res();
}

// A method outside the enumeration arrives among the unknown fields and
// would read as LM_MIXING_METHOD_ASSIGN.
Res CheckMixingMethod(const WeightCombinationParams& weights) {
  int64_t method = 0;
  if (EnumValueArrivedUnknown(weights, WeightCombinationParams::kLmMixingMethodFieldNumber,
                              &method)) {
    return Res(INITIALIZATION_ERROR, absl::StrCat("Unknown lm_mixing_method ", method));
  }
  return Res();
}

}  // namespace

Res RescoringLmFactory::CreateFromRegistry(RescoringParams_RescoreLmType type,
                                           const ResourceManager& manager,
                                           const RescoringParams& params,
                                           std::unique_ptr<RescoringLm>* lm) {
  // The builder is deleted when this call returns, so the LM it makes must not refer back to it.
  std::unique_ptr<RescoringLmBuilder> builder;
  RETURN_IF_ERROR(NewRegistered(type, &builder));
  return builder->Build(manager, params, lm);
}

// The parameters are checked before the builder runs. The LM then grows in a local pointer, and
// the steps after decorating act on the outermost object, which is the decorator if there is one.
Res RescoringLmFactory::CreateSingle(const ResourceManager& manager,
                                     RescoringParams params,
                                     const nlp_fst::SymbolTable* word_symbols,
                                     std::unique_ptr<RescoringLm>* lm) {
  // Types outside this library's enumeration arrive among the unknown
  // fields and would read as STD_FST_LM, or as no decorator.
  for (int field : {RescoringParams::kTypeFieldNumber,
                    RescoringParams::kDecoratorTypeFieldNumber}) {
    int64_t type = 0;
    if (EnumValueArrivedUnknown(params, field, &type)) {
      return Res(UNREGISTERED_CLASS,
                 absl::StrCat("Type '", type, "' is not registered."));
    }
  }
  RETURN_IF_ERROR(CheckMixingMethod(params.weight_combination_params()));
  // Success without an LM: the caller sees *lm unchanged. The checks above still apply, so a NONE
  // entry with an unknown mixing method is an error.
  if (params.type() == RescoringParams::NONE) return Res();
  // Create handles this type itself and passes only components or a single LM to this method, so
  // reaching this line means a nested multiple LM.
  if (params.type() == RescoringParams::MULTI_RESCORING_LM) {
    return Res(INITIALIZATION_ERROR,
               "Only top-level RescoringParams can be of type "
               "MULTI_RESCORING_LM.");
  }
  // A symbol that is set overrides a configured sentence_end_label: if "</s>" has label 3, a
  // configured 9 becomes 3. With an empty symbol the configured label stays.
  if (!params.lm_params().sentence_end_symbol().empty()) {
    if (word_symbols == nullptr) {
      return Res(INITIALIZATION_ERROR,
                 "word_symbols are required if sentence_end_symbol is set.");
    }
    // An unknown symbol gives -1, which matches no word.
    params.mutable_lm_params()->set_sentence_end_label(static_cast<int32_t>(
        word_symbols->Find(params.lm_params().sentence_end_symbol())));
  }
  std::unique_ptr<RescoringLm> rescore_lm_ptr;
  RETURN_IF_ERROR(
      CreateFromRegistry(params.type(), manager, params, &rescore_lm_ptr));
  // A builder that reports success must have set the LM; one that does not stops the process here
  // instead of failing at a later dereference.
  CHECK(rescore_lm_ptr != nullptr);
  // Presence decides, not the value: a decorator_type explicitly set to STD_FST_LM is looked up
  // and refused because its class is not a decorator.
  if (params.has_decorator_type()) {
    RETURN_IF_ERROR(Decorate(params.decorator_type(), &rescore_lm_ptr));
  }
  if (params.has_vocabulary_ref()) {
    const speech_decoder::Vocabulary* vocabulary = nullptr;
    RETURN_IF_ERROR(manager.GetResource(params.vocabulary_ref(), &vocabulary));
    rescore_lm_ptr->SetVocabulary(vocabulary);
  }
  // Takes the whole lm_params, not just a name. Validity is asked only afterwards, so an error
  // from this step is reported even for an LM that would turn out not valid.
  RETURN_IF_ERROR(rescore_lm_ptr->SetModelName(params.lm_params()));
  // This return comes before the logger lookup, so an LM that is not valid leaves no record and
  // does not need the logger resource.
  if (!rescore_lm_ptr->IsValid()) return Res();

  RescoringLmLog log;
  const std::vector<std::string> names = rescore_lm_ptr->ModelNames();
  if (!names.empty()) log.set_model_name(names.front());
  // The resource is itself a shared_ptr, hence the two levels. A missing "logger" resource is an
  // error, while a stored null logger just means that no record is written.
  const std::shared_ptr<Logger>* logger = nullptr;
  RETURN_IF_ERROR(manager.GetResource("logger", &logger));
  if (*logger != nullptr) (*logger)->Add(log, "");
  *lm = std::move(rescore_lm_ptr);
  return Res();
}

Res RescoringLmFactory::Create(
    const ResourceManager& manager, const RescoringParams& params,
    const nlp_fst::SymbolTable* word_symbols, bool allow_partial,
    std::unique_ptr<speech_decoder::RescoringComponents>* rescoring_components) {
  std::unique_ptr<RescoringLm> lm;
  std::vector<WeightCombinationParams> weights;
  int method = speech_decoder::MIN;
  if (params.type() != RescoringParams::MULTI_RESCORING_LM) {
    RETURN_IF_ERROR(CreateSingle(manager, params, word_symbols, &lm));
    // Pushed even when CreateSingle left lm null; the null test further down returns before
    // weights is read.
    weights.push_back(params.weight_combination_params());
  } else {
    // Without this test GetExtension would return the default message, whose zero components and
    // zero mixture weights agree in number, and the mistake would pass as "no LM".
    if (!params.HasExtension(MultipleRescoringParams::id)) {
      return Res(INITIALIZATION_ERROR,
                 "MULTI_RESCORING_LM must have MultipleRescoringParams "
                 "extension.");
    }
    // Components get this check in CreateSingle, but the top-level message of a multiple LM does
    // not pass through there.
    RETURN_IF_ERROR(CheckMixingMethod(params.weight_combination_params()));
    const MultipleRescoringParams& multi =
        params.GetExtension(MultipleRescoringParams::id);
    // A method outside the enumeration would read as SUM.
    int64_t unknown_method = 0;
    if (EnumValueArrivedUnknown(multi, MultipleRescoringParams::kWeightMixingMethodFieldNumber,
                                &unknown_method)) {
      return Res(INITIALIZATION_ERROR,
                 absl::StrCat("Unknown weight_mixing_method ", unknown_method));
    }
    method = multi.weight_mixing_method();
    // Holds pointers into the manager's resources, the named components first and the context ones
    // after them. mixture_weight follows this combined order.
    std::vector<const RescoringParams*> components;
    for (const std::string& ref : multi.rescoring_params_ref()) {
      const RescoringParams* component = nullptr;
      RETURN_IF_ERROR(manager.GetResource(ref, &component));
      components.push_back(component);
    }
    if (multi.has_context_rescoring_params_ref()) {
      const std::vector<RescoringParams>* context = nullptr;
      RETURN_IF_ERROR(
          manager.GetResource(multi.context_rescoring_params_ref(), &context));
      for (const RescoringParams& component : *context) {
        components.push_back(&component);
      }
    }
    // Overrides weight_mixing_method and has to precede the checks below, which depend on the
    // final method.
    if (multi.use_min_weight()) method = speech_decoder::MIN;
    // The sizes are compared before any component is dropped, so one that yields no LM still needs
    // its mixture weight.
    if (method == speech_decoder::SUM) {
      if (static_cast<size_t>(multi.mixture_weight_size()) !=
          components.size()) {
        return Res(INITIALIZATION_ERROR,
                   absl::StrCat("MultiRescoringLm must either have "
                                "use_min_weight() = true or mixture_weight (",
                                multi.mixture_weight_size(),
                                ") must be the same size as "
                                "rescoring_params_ref (",
                                multi.rescoring_params_ref_size(), ")"));
      }
    } else if (multi.mixture_weight_size() > 0) {
      // Mixture weights are read only under SUM, so weights given with another method are refused
      // rather than silently ignored.
      return Res(INITIALIZATION_ERROR,
                 "MultiRescoringLM should not have mixture_weight components "
                 "when weight_mixing_method != SUM");
    }
    const WeightCombinationParams& top = params.weight_combination_params();
    // One top scale is enough to multiply by both, and the absent one then counts with its
    // default. With only rescore_lm_scale 2 on top, a component with scales 0.5 and 3 and mixture
    // weight 0.2 gets 0.2 * 0.5 * 0 = 0 and 0.2 * 3 * 2 = 1.2.
    const bool top_scales =
        top.has_lattice_lm_scale() || top.has_rescore_lm_scale();
    std::vector<std::unique_ptr<RescoringLm>> lms;
    // i runs over all components, while lms and weights grow only for those kept. With mixture
    // weights 0.2, 0.7, 0.5 and a second component of type NONE, the third still gets 0.5.
    for (size_t i = 0; i < components.size(); ++i) {
#ifdef SPEECH_PHONE_RECOGNIZER
      // Skipped before it is built, so a component of a refused group is not logged and its errors
      // cannot fail the whole LM.
      if (!TakesGroup(multi, components[i]->lm_group())) continue;
#endif
      std::unique_ptr<RescoringLm> component;
      RETURN_IF_ERROR(
          CreateSingle(manager, *components[i], word_symbols, &component));
      if (component == nullptr) continue;
      lms.push_back(std::move(component));
      // A copy, because the component belongs to the manager and must keep its own scales for the
      // next Create.
      WeightCombinationParams w = components[i]->weight_combination_params();
      const float s =
          method == speech_decoder::SUM ? multi.mixture_weight(i) : 1.0f;
      if (top_scales) {
        w.set_lattice_lm_scale(s * w.lattice_lm_scale() *
                               top.lattice_lm_scale());
        w.set_rescore_lm_scale(s * w.rescore_lm_scale() *
                               top.rescore_lm_scale());
      } else {
        w.set_lattice_lm_scale(s * w.lattice_lm_scale());
        w.set_rescore_lm_scale(s * w.rescore_lm_scale());
      }
      weights.push_back(std::move(w));
    }
    // A single remaining component is wrapped as well, so the result is a MultipleRescoringLm
    // whenever it exists. With none left lm stays null.
    if (!lms.empty()) {
      lm = std::make_unique<speech_decoder::MultipleRescoringLm>(std::move(lms));
      RETURN_IF_ERROR(lm->SetModelName(params.lm_params()));
    }
  }
  // Returns before the label set and the non-terminals are looked up, so bad references there go
  // unreported when there is no LM.
  if (lm == nullptr) return Res();

  if (params.has_label_set_ref()) {
    const speech::LabelSet* label_set = nullptr;
    RETURN_IF_ERROR(manager.GetResource(params.label_set_ref(), &label_set));
    lm->SetLabelSet(label_set);
  }
  const std::vector<NonTerminalTuple>* dynamic = nullptr;
  if (params.has_dynamic_non_terminals_ref()) {
    Res status = manager.GetResource(params.dynamic_non_terminals_ref(), &dynamic);
    // A failed lookup is tolerated: the pointer is cleared, only configured non-terminals are
    // used, and the error is logged at a reduced rate.
    if (status.IsError()) {
      dynamic = nullptr;
      LOG_EVERY_N(ERROR, 100)
          << "Failed to populate dynamic non terminals due to " << status;
    }
  }
  // An empty dynamic list counts as none, so it neither adds the wrapper nor asks for a word
  // table.
  if (params.nonterminals_size() > 0 ||
      (dynamic != nullptr && !dynamic->empty())) {
    if (word_symbols == nullptr) {
      return Res(INITIALIZATION_ERROR,
                 "word_symbols are required if nonterminals are specified");
    }
    auto replace =
        std::make_unique<speech_decoder::ReplaceRescoringLm>(std::move(lm));
    // lm has the base type, so the typed pointer is taken before the move. It stays good
    // afterwards, as moving a unique_ptr leaves the object where it is.
    speech_decoder::ReplaceRescoringLm* replace_ptr = replace.get();
    lm = std::move(replace);
    RETURN_IF_ERROR(
        AddNonTerminals(params.nonterminals(), *word_symbols, replace_ptr));
    if (dynamic != nullptr) {
      RETURN_IF_ERROR(AddNonTerminals(*dynamic, *word_symbols, replace_ptr));
    }
  }
  // Asked after the replace step, so it is the wrapped LM that answers and padding ends up
  // outermost.
  if (!allow_partial && lm->IsPartial()) {
    lm = std::make_unique<speech_decoder::PaddingRescoringLm>(std::move(lm));
  }
  std::unique_ptr<speech_decoder::WeightCombiner> combiner;
  // Needs lm before it is moved into the bundle below. The names and the weights belong together
  // by position, both in component order.
  RETURN_IF_ERROR(speech_decoder::CreateWeightCombiner(lm->ModelNames(),
                                                       weights, method, &combiner));
  *rescoring_components = std::make_unique<speech_decoder::RescoringComponents>(
      std::move(lm), std::move(combiner));
  CHECK((*rescoring_components)->IsValid());
  return Res();
}

Res StdFstRescoringLmBuilder::Build(const ResourceManager& manager,
                                    const RescoringParams& params,
                                    std::unique_ptr<RescoringLm>* lm) {
  const nlp_fst::StdFst* fst = nullptr;
  // The type of fst selects the type expected of the resource, so a model_ref to something else
  // ends here with an error.
  RETURN_IF_ERROR(manager.GetResource(params.model_ref(), &fst));
  *lm = std::make_unique<speech_decoder::NgramFstRescoringLm>(fst);
  return Res();
}

REGISTER_RESCORING_LM_BUILDER(RescoringParams::STD_FST_LM,
                              StdFstRescoringLmBuilder);

Res MMapLoudsRescoringLmBuilder::Build(const ResourceManager& manager,
                                       const RescoringParams& params,
                                       std::unique_ptr<RescoringLm>* lm) {
  const MMapLoudsLmBase* lm_ptr = nullptr;
  // The FST is taken from inside the resource and handed to the same LM class as for STD_FST_LM,
  // so the two types differ only in where the FST comes from.
  RETURN_IF_ERROR(manager.GetResource(params.model_ref(), &lm_ptr));
  *lm = std::make_unique<speech_decoder::NgramFstRescoringLm>(
      CHECK_NOTNULL(lm_ptr->GetAdjustedFst()));
  return Res();
}

REGISTER_RESCORING_LM_BUILDER(RescoringParams::MMAP_LOUDS_LM,
                              MMapLoudsRescoringLmBuilder);

}  // namespace vesko
