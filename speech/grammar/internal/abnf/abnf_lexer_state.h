// The state of one ABNF compilation, shared by the scanner, the parser, the
// driver and the FST assembly: include bookkeeping, the error list, the rule
// tables the parser fills, the SRGS tree and the parse data from which the
// FSTs are built.
//
// The driver creates one state per compilation and destroys it at the end;
// nothing survives between compilations. Errors are collected, never thrown
// past ParseAbnf: each is logged when recorded and appended to one
// newline-separated text.
// One state serves one compilation on one thread.
#ifndef SPEECH_GRAMMAR_INTERNAL_ABNF_ABNF_LEXER_STATE_H_
#define SPEECH_GRAMMAR_INTERNAL_ABNF_ABNF_LEXER_STATE_H_

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "speech/grammar/internal/abnf/abnf_location.h"
#include "speech/grammar/util/srgs_node.h"
#include "speech/portable/fst/nlp_fst.h"

namespace speech {

// What the scanner throws when flex itself fails (exhausted memory, a read
// error on an included file, an internal error): flex would otherwise end
// the process. ParseAbnf catches it, after the parser has released its
// values, and records it as an error of the grammar.
class AbnfScannerFailure {
 public:
  explicit AbnfScannerFailure(const char* message) : message_(message) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// The record the scanner makes of every rule name.
struct GrammarReference {
  GrammarReference() = default;
  // `full_id` is computed from `file` and `rule_id`.
  GrammarReference(std::string dir, std::string file, std::string rule_id);

  // Stores `uri` as `file` (`dir` unchanged) and recomputes `full_id`; ""
  // gives "#" + rule_id, the local key of a rule.
  void SetUri(const std::string& uri);

  std::string dir;       // directory part of the file: before its last "/"
  std::string file;      // base name of the file: after its last "/"
  std::string reserved;  // always empty
  std::string rule_id;   // the rule name, without "$" and file part
  std::string full_id;   // file + "#" + rule_id
};

// What the parser collects for the FST assembly.
struct ParseData {
  using RuleFsts = std::vector<std::pair<int64_t, std::unique_ptr<nlp_fst::StdVectorFst>>>;

  ParseData();

  std::string root_dir = "./";  // `dir` of the root rule's reference
  std::string root_file;        // `file` of the root rule's reference
  std::string root_rule;        // `rule_id` of the root rule
  bool root_chosen = false;
  // External references ($url#rule) recorded by the parser, then the local
  // ones the driver resolves.
  std::vector<GrammarReference> references;
  RuleFsts grammar_rule_fsts;   // per rule, (label, grammar FST)
  RuleFsts semantic_rule_fsts;  // per rule, (label, semantics FST)
  std::array<int64_t, 7> range_ends{};  // label boundaries of "all"
  nlp_fst::SymbolTable all;     // starts with "<epsilon>" at 0
  nlp_fst::SymbolTable public_rules;
  nlp_fst::SymbolTable all_rules;
  nlp_fst::SymbolTable external_rule_references;
  nlp_fst::SymbolTable parsing_brackets;  // starts with "{" at 0
  nlp_fst::SymbolTable script_fragments;
  nlp_fst::SymbolTable word_mappings;
  // The root of the SRGS tree ("semantics/1.0" and five empty attributes).
  std::unique_ptr<SrgsGrammarNode> root;
};

class AbnfLexerState : public SrgsErrorSink {
 public:
  AbnfLexerState();
  ~AbnfLexerState() override;
  AbnfLexerState(const AbnfLexerState&) = delete;
  AbnfLexerState& operator=(const AbnfLexerState&) = delete;

  // Logs the message at ERROR, counts it and appends it to error_text,
  // after a "\n" when the text is not empty.
  void AddError(const std::string& message) override;

  // Declares a word: one leading "$" is removed and the rest is inserted
  // into word_labels. An empty label is recorded as an error at `location`.
  void AddWordLabel(const std::string& label);
  bool IsLabelAWord(const std::string& name) const { return word_labels.count(name) > 0; }

  bool HasNodeRoot() const { return parse_data.root != nullptr; }

  // The scanner location saved at each open #include, innermost last.
  std::vector<AbnfLocation>& LexerLocationStack() { return lexer_location_stack_; }

  // Makes the rule of `definition` the root rule, unless one was chosen or
  // the rule is written in an included file (the location stack is not
  // empty): sets root_chosen, root_rule, root_file and root_dir, and adds
  // its full_id to "public rules".
  void ChooseRootRule(const GrammarReference& definition);

  // The main grammar's name, which locations of the main text point to; null
  // until set.
  const std::string* file_name() const { return file_name_; }
  void SetFileName(const std::string& name) { file_name_ = KeepFileName(name); }

  // Stores a file name for the rest of the compilation and returns it, so
  // that locations may point to it after its file has ended.
  const std::string* KeepFileName(const std::string& name);

  std::string include_dir;             // where #include names are resolved
  std::set<std::string> included_files;  // paths opened by #include
  AbnfLocation location;               // the place the next error names
  int error_count = 0;
  std::string error_text;
  // Public rules by local key "#" + rule name, with the definition's
  // reference.
  std::map<std::string, GrammarReference> public_rules;
  // The $rule references to resolve after parsing, in the order met.
  std::vector<SrgsRuleRefNode*> local_references;
  bool script_tags = true;  // tags compiled in script form
  ParseData parse_data;
  std::set<std::string> word_labels;  // names declared with `external`
  std::string tag_text;      // text of the tag being scanned
  std::string comment_text;  // text of the block comment being scanned
  std::string string_text;   // text of the quoted string being scanned
  std::set<std::string> words;  // every word of every text node

  // Scanner bookkeeping: the running location of the last token, and the
  // files of the open includes, innermost last (closed by the scanner at
  // their end, by the destructor otherwise).
  AbnfLocation scan_location;
  std::vector<std::FILE*> include_streams;
  // Open "(" and "[" of the current statement. Deeper nesting than
  // kMaxGroupDepth ends the scan with an error. (Emission and destruction of
  // the tree take no stack per level; a visitor's walk takes one call.)
  static constexpr int kMaxGroupDepth = 256;
  int group_depth = 0;

  // The parser's note that an error of the current statement has been
  // reported; further ones of that statement are dropped.
  bool error_reported = false;

 private:
  std::vector<AbnfLocation> lexer_location_stack_;
  const std::string* file_name_ = nullptr;
  std::vector<std::unique_ptr<std::string>> file_names_;
};

}  // namespace speech

#endif  // SPEECH_GRAMMAR_INTERNAL_ABNF_ABNF_LEXER_STATE_H_
