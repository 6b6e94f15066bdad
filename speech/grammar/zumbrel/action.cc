/*
 * Loads an action's grammar and composes input FSTs with it. The grammar is either read by Load,
 * from the config's far_data or else from the FAR file, or borrowed from memory. Load may join the
 * rule with three insertion grammars into one edited grammar. Both compose methods then use the
 * resulting FST under one mutex, so an action built from a file needs a successful Load first.
 */
#include "speech/grammar/zumbrel/action.h"

#include <memory>
#include <sstream>

#include "base/logging.h"
#include "speech/grammar/zumbrel/far_stream_reader.h"
#include "speech/grammar/zumbrel/grammar_loader.h"

namespace speech {
namespace zumbrel {

// Until Load succeeds there is no grammar: action_fst_ stays null, which the destructor can delete
// harmlessly.
Action::Action(const std::string& far_file, const ActionConfig& config)
    : far_file_(far_file), config_(config), owns_action_fst_(true) {
  InitFromConfig();
}

// The caller keeps ownership, so the destructor leaves this FST alone and Load refuses to replace
// it.
Action::Action(const nlp_fst::StdFst* fst, const ActionConfig& config)
    : config_(config), action_fst_(fst), owns_action_fst_(false) {
  InitFromConfig();
}

Action::~Action() {
  if (owns_action_fst_) delete action_fst_;
}

void Action::InitFromConfig() {
  rule_name_ = "ZUMBREL_" + config_.action_name();
  for (const VariableMapping& var : config_.var()) {
    variable_map_[var.action_var()] = var.export_var();
  }
  // Set after the configured variables, so "IE" maps to itself even if the config maps it
  // elsewhere.
  variable_map_["IE"] = "IE";
}

Status Action::Load() {
  CHECK(owns_action_fst_)
      << "Action constructed by in-memory FST, so it can not be re-loaded from FAR data.";
  static const char* const kInsertions[] = {"INS_BEG", "INS_MID", "INS_END"};
  std::unique_ptr<nlp_fst::StdVectorFst> rule;
  std::unique_ptr<nlp_fst::StdVectorFst> insertions[3];
  const bool edited = config_.use_edited_fst();
  auto load = [&](const std::string& name, std::unique_ptr<nlp_fst::StdVectorFst>* out,
                  auto&& loader) -> Status {
    nlp_fst::StdVectorFst* fst = nullptr;
    // A failed load returns here, before action_fst_ or the index is touched.
    RETURN_IF_ERROR(loader(name, &fst));
    out->reset(fst);
    return Status::OK();
  };
  if (config_.has_far_data()) {
    std::istringstream stream{config_.far_data()};
    STTableFarStreamReader<nlp_fst::StdArc, std::istringstream> reader(&stream);
    if (reader.Error()) {
      return Status(GENERIC_GRAMMAR_SEMANTIC_ERROR, "Unable to load far data from string");
    }
    auto from_reader = [&](const std::string& name, nlp_fst::StdVectorFst** fst) {
      return LoadRuleFromFarReader(&reader, name, fst);
    };
    RETURN_IF_ERROR(load(rule_name_, &rule, from_reader));
    for (int i = 0; edited && i < 3; ++i) {
      RETURN_IF_ERROR(load(kInsertions[i], &insertions[i], from_reader));
    }
    // Empties the bytes once everything is read. The field still counts as present, so the warning
    // below names far_data as the source.
    config_.mutable_far_data()->clear();
  } else {
    CHECK(!far_file_.empty())
        << "To load an action, please provide either a far file or far data.";
    auto from_file = [&](const std::string& name, nlp_fst::StdVectorFst** fst) {
      return LoadRuleFromFarFile(far_file_, name, fst);
    };
    RETURN_IF_ERROR(load(rule_name_, &rule, from_file));
    for (int i = 0; edited && i < 3; ++i) {
      RETURN_IF_ERROR(load(kInsertions[i], &insertions[i], from_file));
    }
  }
  // The index describes the states of one particular grammar, so a new grammar needs a new one;
  // ComposeInto builds it on demand.
  index_.reset();
  const bool all = insertions[0] && insertions[1] && insertions[2];
  // A rule that no prepared text can match loads and then tags nothing,
  // silently; say why once, here.
  const std::string why = WhyNoTextMatches(*rule, all);
  if (!why.empty()) {
    LOG(WARNING) << "Rule " << rule_name_ << " in "
                 << (config_.has_far_data() ? std::string("the configured far_data bytes")
                                            : far_file_)
                 << " can never match a text: " << why;
  }
  if (all) {
    // release() gives up ownership here; the resulting grammar is deleted by the destructor.
    action_fst_ = BuildEditedGrammar(rule.release(), insertions[0].release(),
                                     insertions[1].release(), insertions[2].release());
  } else {
    CHECK(!insertions[0] && !insertions[1] && !insertions[2])
        << "All insertion fst's need to be present or none can be present.";
    action_fst_ = rule.release();
  }
  return Status::OK();
}

nlp_fst::StdFst* Action::Compose(const nlp_fst::StdFst& input) {
  MutexLock lock(&mutex_);
  return ComposeLazily(input, *action_fst_);
}

void Action::ComposeInto(const nlp_fst::StdFst& input, ConnectWorkspace* workspace,
                         ConnectedFst* output) {
  MutexLock lock(&mutex_);
  // Built under the lock, so concurrent first calls create just one index.
  if (index_ == nullptr) index_ = std::make_unique<GrammarIndex>(*action_fst_);
  ComposeConnected(input, *action_fst_, *index_, workspace, output);
}

std::string Action::ExportVariableName(const std::string& action_var) const {
  auto it = variable_map_.find(action_var);
  return it == variable_map_.end() ? action_var : it->second;
}

}  // namespace zumbrel
}  // namespace speech
