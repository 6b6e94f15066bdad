// speech_grammar::Compiler: the interface of the grammar compilers. One
// compiler object serves one caller at a time; `Compile` turns a grammar
// input of the compiler's kind into a grammar FST (words on both sides) and
// a semantics FST (words to tags and rule brackets).
#ifndef SPEECH_GRAMMAR_INTERNAL_COMPILER_H_
#define SPEECH_GRAMMAR_INTERNAL_COMPILER_H_

#include <memory>
#include <string>

#include "speech/common/status.h"
#include "speech/grammar/proto/grammar_semantic_compiler.pb.h"
#include "speech/portable/fst/nlp_fst.h"

namespace speech_grammar {

class Compiler {
 public:
  Compiler() = default;
  Compiler(const Compiler&) = delete;
  Compiler& operator=(const Compiler&) = delete;
  virtual ~Compiler();

  // The kind of grammar input the compiler accepts.
  virtual speech::GrammarInput::GrammarInputType GrammarType() const = 0;

  // Compiles `input`. On OK both FSTs are replaced; on error they keep their
  // content. `include_dir` is where included grammar files are resolved
  // ("" uses their names unchanged).
  virtual speech::Status Compile(const speech::GrammarInput& input, bool normalize,
                                 bool append_silence, const std::string& include_dir,
                                 std::unique_ptr<nlp_fst::StdVectorFst>* grammar_fst,
                                 std::unique_ptr<nlp_fst::StdVectorFst>* semantics_fst) = 0;

  // Stores one boolean option.
  virtual void SetBoolOption(bool value) = 0;

  // Only compilers whose grammars include files support an include path
  // given apart from `Compile`; this one is a fatal check.
  virtual void SetIncludeFilePath(const std::string& path);
};

}  // namespace speech_grammar

#endif  // SPEECH_GRAMMAR_INTERNAL_COMPILER_H_
