/*
 * Gathers what a grammar compilation learns as it goes: rule identities, errors, declared words,
 * file names and the root rule. A rule's full_id is put together in GrammarReference and becomes a
 * public symbol once ChooseRootRule accepts the rule. Problems are passed to AddError, which keeps
 * the count and the joined text in step.
 */
#include "speech/grammar/internal/abnf/abnf_lexer_state.h"

#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "base/logging.h"

namespace speech {

GrammarReference::GrammarReference(std::string dir, std::string file, std::string rule_id)
    : dir(std::move(dir)), file(std::move(file)), rule_id(std::move(rule_id)) {
  // The parameters hide the members and have been moved from, so `this->` is needed to read the
  // stored values.
  full_id = this->file + "#" + this->rule_id;
}

void GrammarReference::SetUri(const std::string& uri) {
  file = uri;
  full_id = file + "#" + rule_id;
}

ParseData::ParseData()
    : all("all"),
      public_rules("public rules"),
      all_rules("all rules"),
      external_rule_references("external rule references"),
      parsing_brackets("parsing brackets"),
      script_fragments("script fragments"),
      word_mappings("word mappings"),
      root(std::make_unique<SrgsGrammarNode>(
          SrgsGrammarNode::Attributes{"semantics/1.0", "", "", "", "", ""})) {
  // Must be the first symbol added: keys start at 0, the label OpenFst reserves for epsilon.
  all.AddSymbol("<epsilon>");
  parsing_brackets.AddSymbol("{");
}

AbnfLexerState::AbnfLexerState() = default;

AbnfLexerState::~AbnfLexerState() {
  for (std::FILE* stream : include_streams) std::fclose(stream);
}

void AbnfLexerState::AddError(const std::string& message) {
  LOG(ERROR) << message;
  ++error_count;
  if (!error_text.empty()) error_text += "\n";
  error_text += message;
}

void AbnfLexerState::AddWordLabel(const std::string& label) {
  if (label.empty()) {
    AddError("Abnf error at " + ToString(location) + ", empty external label.");
    return;
  }
  word_labels.insert(label[0] == '$' ? label.substr(1) : label);
}

void AbnfLexerState::ChooseRootRule(const GrammarReference& definition) {
  if (parse_data.root_chosen || !lexer_location_stack_.empty()) return;
  parse_data.root_chosen = true;
  parse_data.root_rule = definition.rule_id;
  parse_data.root_file = definition.file;
  parse_data.root_dir = definition.dir;
  parse_data.public_rules.AddSymbol(definition.full_id);
}

const std::string* AbnfLexerState::KeepFileName(const std::string& name) {
  // Each string has its own allocation, so growth of the vector leaves the pointers handed out
  // earlier valid.
  file_names_.push_back(std::make_unique<std::string>(name));
  return file_names_.back().get();
}

}  // namespace speech
