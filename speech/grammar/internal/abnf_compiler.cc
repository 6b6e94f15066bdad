/*
 * Picks the grammar text, from the file named by url or from the inline field, and hands it to
 * speech::AbnfToFst, which fills both FSTs. The input checks come first, so an input that fails
 * them leaves the output pointers as they were. The shorter Compile forwards to the longer one
 * with a local flag whose value it drops.
 */
#include "speech/grammar/internal/abnf_compiler.h"

#include <string>

#include "file/file.h"
#include "speech/grammar/internal/abnf/abnf_to_fst.h"

namespace speech_grammar {

using speech::MALFORMED_GRAMMAR_INPUT;
using speech::Status;

Status AbnfCompiler::Compile(const speech::GrammarInput& input, bool normalize,
                             bool append_silence, const std::string& include_dir,
                             std::unique_ptr<nlp_fst::StdVectorFst>* grammar_fst,
                             std::unique_ptr<nlp_fst::StdVectorFst>* semantics_fst,
                             bool* script_tags) {
  if (!input.has_abnf_input()) return Status(MALFORMED_GRAMMAR_INPUT, " missing abnf input.");
  const speech::AbnfGrammarInput& abnf = input.abnf_input();
  std::string text;
  // An empty file passes here and is left to the parser to reject, unlike an empty inline grammar.
  if (!abnf.url().empty()) {
    if (!file::GetContents(abnf.url(), &text).ok()) {
      return Status(MALFORMED_GRAMMAR_INPUT, " Unable to open file " + abnf.url());
    }
  } else if (!abnf.grammar().empty()) {
    text = abnf.grammar();
  } else {
    return Status(MALFORMED_GRAMMAR_INPUT, "Abnf input needs either url or grammar filled.");
  }
  const Status status = speech::AbnfToFst(input.grammar_name(), text, normalize, append_silence,
                                          include_dir, grammar_fst, semantics_fst, script_tags);
  // The inner status keeps its message but not its code.
  if (status.IsError()) return Status(MALFORMED_GRAMMAR_INPUT, status.Message());
  return Status::OK();
}

Status AbnfCompiler::Compile(const speech::GrammarInput& input, bool normalize,
                             bool append_silence, const std::string& include_dir,
                             std::unique_ptr<nlp_fst::StdVectorFst>* grammar_fst,
                             std::unique_ptr<nlp_fst::StdVectorFst>* semantics_fst) {
  bool script_tags = true;
  return Compile(input, normalize, append_silence, include_dir, grammar_fst, semantics_fst,
                 &script_tags);
}

}  // namespace speech_grammar
