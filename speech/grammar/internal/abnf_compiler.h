// speech_grammar::AbnfCompiler: compiles one grammar in the ABNF form of
// SRGS (a text, or a file named by url) into the grammar FST over the word
// table "Gwords" and the semantics FST over the compiler's table "all".
//
// Every failure carries the code MALFORMED_GRAMMAR_INPUT, with the messages
// of the grammar's errors. The compiler holds no state between calls, but
// one process runs one ABNF compilation at a time.
#ifndef SPEECH_GRAMMAR_INTERNAL_ABNF_COMPILER_H_
#define SPEECH_GRAMMAR_INTERNAL_ABNF_COMPILER_H_

#include <memory>
#include <string>

#include "speech/grammar/internal/compiler.h"

namespace speech_grammar {

class AbnfCompiler : public Compiler {
 public:
  AbnfCompiler() = default;

  speech::GrammarInput::GrammarInputType GrammarType() const override {
    return speech::GrammarInput::ABNF;
  }

  // The text is `url`'s file when `url` is set, else `grammar`, read up to
  // its first NUL byte. `normalize` makes the arc probabilities of every
  // state of the grammar FST sum to one; `append_silence` wraps both FSTs
  // in "<S>" ... "</S>" (optional and silent in the semantics FST).
  // `script_tags` receives whether tags were compiled in script form
  // (false after "tag-semantics literal"); it is written whenever the text
  // was parsed, also on failure.
  speech::Status Compile(const speech::GrammarInput& input, bool normalize,
                         bool append_silence, const std::string& include_dir,
                         std::unique_ptr<nlp_fst::StdVectorFst>* grammar_fst,
                         std::unique_ptr<nlp_fst::StdVectorFst>* semantics_fst,
                         bool* script_tags);

  speech::Status Compile(const speech::GrammarInput& input, bool normalize,
                         bool append_silence, const std::string& include_dir,
                         std::unique_ptr<nlp_fst::StdVectorFst>* grammar_fst,
                         std::unique_ptr<nlp_fst::StdVectorFst>* semantics_fst) override;

  // Stored; compilation does not consult it.
  void SetBoolOption(bool value) override { bool_option_ = value; }
  bool bool_option() const { return bool_option_; }

 private:
  bool bool_option_ = true;
};

}  // namespace speech_grammar

#endif  // SPEECH_GRAMMAR_INTERNAL_ABNF_COMPILER_H_
