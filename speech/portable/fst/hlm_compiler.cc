// The ReplaceFst and relabelling instantiations of the hierarchical LM live
// in this unit alone.
#include "speech/portable/fst/hlm_compiler.h"

#include <set>
#include <string>

#include "absl/strings/str_cat.h"
#include "base/logging.h"
#include "speech/common/error_codes.h"
#include "speech/portable/fst/nlp_fst.h"
#include "speech/portable/fst/union_symbol_table.h"

namespace speech {
namespace {

// Compiles a config in a fixed order: check it, merge the symbol tables, read and relabel the
// FSTs, choose the call and return labels, reject cycles, then build the replace FST. Position
// ties the steps together: index 0 is the topology and index i the component i - 1, in the tables,
// the relabel pairs and the replace list alike. ReadSymbols must run before ReadFsts, which takes
// from it both the non-terminal labels and the relabel pairs. Component FSTs are held as raw
// pointers until the replace FST takes them over.
constexpr char kWordListName[] = "HlmWordList";

// The topology's flag forces relabelling on every part; without it each component decides for
// itself.
bool Relabels(const HlmConfig& config, const HlmComponent& component) {
  return config.topology().relabel() || component.relabel();
}

}  // namespace

template <class Arc>
HlmCompiler<Arc>::HlmCompiler(std::unique_ptr<HlmReader<Arc>> reader)
    : reader_(std::move(reader)) {}

template <class Arc>
HlmCompiler<Arc>::~HlmCompiler() {
  ClearReplaceList();
}

template <class Arc>
void HlmCompiler<Arc>::ClearReplaceList() {
  // The list owns its FSTs only until Compile hands them on, so entries are left here just when a
  // compile stopped early.
  for (auto& [label, fst] : replace_list_) delete fst;
  replace_list_.clear();
}

// Every part is read by its first fst and wordlist entry, and every
// non-terminal names one part.
template <class Arc>
Res HlmCompiler<Arc>::CheckConfig() const {
  std::set<std::string> names;
  auto check = [&names](const HlmComponent& component) -> Res {
    if (component.fst_size() == 0) {
      return Res(HLM_CONFIG_ERROR,
                 absl::StrCat("Configuration error: component '",
                              component.name(), "' has no fst entry"));
    }
    if (component.wordlist_size() == 0) {
      return Res(HLM_CONFIG_ERROR,
                 absl::StrCat("Configuration error: component '",
                              component.name(), "' has no wordlist entry"));
    }
    // Names become replace labels through the word list, so two parts of one name would share a
    // label. The topology's name counts too.
    if (!names.insert(component.name()).second) {
      return Res(HLM_CONFIG_ERROR,
                 absl::StrCat("Configuration error: component name '",
                              component.name(), "' is used more than once"));
    }
    return Res();
  };
  RETURN_IF_ERROR(check(hlm_config_.topology()));
  for (const HlmComponent& component : hlm_config_.component()) {
    RETURN_IF_ERROR(check(component));
  }
  return Res();
}

template <class Arc>
Res HlmCompiler<Arc>::Compile(const HlmConfig& config) {
  ClearReplaceList();
  // Later steps keep pointers into this copy, so the caller's config need not outlive the call.
  hlm_config_ = config;
  relabel_pairs_.clear();
  RETURN_IF_ERROR(CheckConfig());
  // With a relabelled topology all labels are assigned afresh, one symbol at a time; otherwise
  // whole tables are merged by UnionSymbolTable.
  if (hlm_config_.topology().relabel()) {
    wordlist_ = std::make_unique<nlp_fst::SymbolTable>(kWordListName);
  } else {
    wordlist_ = std::make_unique<UnionSymbolTable>(kWordListName);
  }
  {
    std::vector<std::unique_ptr<nlp_fst::SymbolTable>> syms;
    RETURN_IF_ERROR(ReadSymbols(&syms));
    RETURN_IF_ERROR(ReadFsts(syms));
  }
  const Label root = wordlist_->Find(hlm_config_.topology().name());

  nlp_fst::ReplaceFstOptions<Arc> options(nlp_fst::CacheOptions(), root);
  // The replace FST will delete the components, which is why the list is cleared below without
  // deleting them.
  options.take_ownership = true;
  if (hlm_config_.eps_on_replace()) {
    options.call_label_type = nlp_fst::REPLACE_LABEL_NEITHER;
    options.return_label_type = nlp_fst::REPLACE_LABEL_NEITHER;
  } else {
    options.call_label_type = nlp_fst::REPLACE_LABEL_INPUT;
    options.return_label_type = nlp_fst::REPLACE_LABEL_NEITHER;
    CHECK(wordlist_ != nullptr) << "wordlist_ != NULL ";
    bool decorated = false;
    for (const HlmComponent& component : hlm_config_.component()) {
      // A component with only one of the two decorators counts as having none.
      if (component.call_output_symbol_on_replace().empty() ||
          component.return_output_symbol_on_replace().empty()) {
        continue;
      }
      // The options hold a single pair of labels for the whole replacement, so the first complete
      // pair marks the calls of all components. A further pair is logged and ignored, and the
      // compile goes on.
      if (decorated) {
        LOG(ERROR) << "We currently support only the first pair of "
                   << "decorators, but an extra one has been found:\n"
                   << component.DebugString();
        continue;
      }
      decorated = true;
      options.call_label_type = nlp_fst::REPLACE_LABEL_BOTH;
      options.call_output_label =
          wordlist_->AddSymbol(component.call_output_symbol_on_replace());
      options.return_label_type = nlp_fst::REPLACE_LABEL_OUTPUT;
      options.return_label =
          wordlist_->AddSymbol(component.return_output_symbol_on_replace());
    }
  }
  {
    // A component that calls itself, directly or through others, makes a
    // replacement without end: the expansion would never stop.
    nlp_fst::ReplaceUtilOptions util_options(root, options.call_label_type,
                                             options.return_label_type,
                                             options.return_label);
    nlp_fst::ReplaceUtil<Arc> util(replace_list_, util_options);
    if (util.CyclicDependencies()) {
      return Res(HLM_CONFIG_ERROR,
                 absl::StrCat("Configuration error: the components of the hierarchical "
                              "LM rooted at '",
                              hlm_config_.topology().name(), "' call each other in a cycle"));
    }
  }
  fst_ = std::make_unique<nlp_fst::ReplaceFst<Arc>>(replace_list_, options);
  // The replace FST owns the component FSTs now.
  replace_list_.clear();
  return Res();
}

template <class Arc>
Res HlmCompiler<Arc>::ReadSymbols(
    std::vector<std::unique_ptr<nlp_fst::SymbolTable>>* syms) {
  CHECK(syms != nullptr) << "component_syms != NULL ";
  CHECK(syms->empty()) << "component_syms->empty() ";
  std::vector<const HlmComponent*> parts = {&hlm_config_.topology()};
  for (const HlmComponent& component : hlm_config_.component()) {
    parts.push_back(&component);
  }
  for (const HlmComponent* part : parts) {
    std::unique_ptr<nlp_fst::SymbolTable> table;
    RETURN_IF_ERROR(reader_->ReadSymbols(*part, &table));
    CHECK(table != nullptr) << "syms != NULL ";
    syms->push_back(std::move(table));
  }

  const bool plain = hlm_config_.topology().relabel();
  if (plain) {
    // Epsilon takes label 0 first, then the part names follow: with topology "root" and one
    // component "digits", root gets 1, digits 2, and new words start at 3. A table that also lists
    // "digits" finds label 2 there.
    wordlist_->AddSymbol("<epsilon>", 0);
    for (const HlmComponent* part : parts) wordlist_->AddSymbol(part->name());
  }
  std::set<std::string> added;
  for (const auto& table : *syms) {
    // Tables with the same symbols under the same labels are merged once; each part still keeps
    // its own entry in syms for the pairs below.
    if (!added.insert(table->LabeledCheckSum()).second) continue;
    if (plain) {
      for (const auto& item : *table) wordlist_->AddSymbol(item.Symbol());
    } else {
      wordlist_->AddTable(*table);
    }
  }
  // This matters for the union table, to which the part names were not added: there a name must
  // come from one of the tables.
  for (const HlmComponent* part : parts) {
    if (wordlist_->Find(part->name()) == nlp_fst::kNoSymbol) {
      return Res(HLM_NONTERMINAL_NOT_FOUND,
                 absl::StrCat("NonTerminal: ", part->name(), " not defined."));
    }
  }

  relabel_pairs_.assign(parts.size(), {});
  for (size_t i = 0; i < parts.size(); ++i) {
    const bool relabel =
        i == 0 ? hlm_config_.topology().relabel()
               : Relabels(hlm_config_, *parts[i]);
    if (!relabel) continue;
    for (const auto& item : *(*syms)[i]) {
      const Label key = static_cast<Label>(item.Label());
      const Label target = static_cast<Label>(wordlist_->Find(item.Symbol()));
      // Only labels that change are listed: a word at 5 in its own table and at 9 in the word list
      // gives (5, 9), one at 5 in both gives nothing.
      if (target != key) relabel_pairs_[i].emplace_back(key, target);
    }
  }
  return Res();
}

template <class Arc>
Res HlmCompiler<Arc>::ReadFsts(
    const std::vector<std::unique_ptr<nlp_fst::SymbolTable>>& syms) {
  CHECK_EQ(hlm_config_.component_size() + 1, relabel_pairs_.size())
      << "hlm_config_.component_size() + 1 == relabel_pairs_.size()";
  CHECK_EQ(hlm_config_.component_size() + 1, syms.size())
      << "hlm_config_.component_size() + 1 == component_syms.size()";
  const HlmConfig::RelabelType relabel_type = hlm_config_.relabel_type();
  for (int i = 0; i <= hlm_config_.component_size(); ++i) {
    const HlmComponent& part =
        i == 0 ? hlm_config_.topology() : hlm_config_.component(i - 1);
    const Label label = static_cast<Label>(wordlist_->Find(part.name()));
    // Such a part goes in as stored, neither checked for unknown labels nor sorted.
    if (!Relabels(hlm_config_, part)) {
      std::unique_ptr<const nlp_fst::Fst<Arc>> fst;
      RETURN_IF_ERROR(reader_->ReadFst(part, &fst));
      replace_list_.emplace_back(label, fst.release());
      continue;
    }
    std::unique_ptr<nlp_fst::MutableFst<Arc>> fst;
    RETURN_IF_ERROR(reader_->ReadMutableFst(part, &fst));
    CHECK(fst != nullptr) << "'fst_ptr' Must be non NULL";
    if (i > 0) {
      for (nlp_fst::StateIterator<nlp_fst::Fst<Arc>> states(*fst);
           !states.Done(); states.Next()) {
        for (nlp_fst::ArcIterator<nlp_fst::Fst<Arc>> arcs(*fst, states.Value());
             !arcs.Done(); arcs.Next()) {
          const Label olabel = arcs.Value().olabel;
          // A label missing from the part's table has no relabel pair, so it would pass unchanged
          // and could mean another word in the merged list. Epsilon is exempt, and input labels
          // are not checked.
          if (olabel != 0 && !syms[i]->Member(olabel)) {
            return Res(HLM_SYMBOL_ERROR, absl::StrCat("unknown label: ", olabel));
          }
        }
      }
    }
    const auto& pairs = relabel_pairs_[i];
    // Output relabelling leaves input labels in the part's own numbering; any other type than
    // these two changes no label.
    if (relabel_type == HlmConfig::RELABEL_OUTPUT) {
      nlp_fst::Relabel(fst.get(), {}, pairs);
    } else if (relabel_type == HlmConfig::RELABEL_BOTH) {
      nlp_fst::Relabel(fst.get(), pairs, pairs);
    }
    // New input labels can break the arc order, so sorting must come after relabelling.
    nlp_fst::ArcSort(fst.get(), nlp_fst::ILabelCompare<Arc>());
    replace_list_.emplace_back(label, fst.release());
  }
  return Res();
}

// The member definitions are visible only in this unit, so another arc type needs its own
// instantiation here to link.
template class HlmCompiler<nlp_fst::StdArc>;

}  // namespace speech
