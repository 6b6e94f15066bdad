// Feeds arbitrary bytes to AbnfCompiler::Compile as the grammar text, with
// normalisation and sentence markers chosen by the low bits of the input's
// length. Includes are resolved in an empty temporary directory, which the
// scanner keeps every include name inside. No input may crash, abort or
// leak; on OK both FSTs and their symbol tables exist and every output
// label of the grammar FST has a symbol in "Gwords" ($SIGMA's label -4
// aside), and on failure the code is MALFORMED_GRAMMAR_INPUT and the
// out-parameters are untouched.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "speech/grammar/internal/abnf_compiler.h"
#include "speech/grammar/util/srgs_node.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

const std::string& IncludeDir() {
  static const std::string* dir = [] {
    char pattern[] = "/tmp/abnf_compiler_fuzz_XXXXXX";
    Require(mkdtemp(pattern) != nullptr);
    return new std::string(pattern);
  }();
  return *dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  speech::GrammarInput input;
  input.set_grammar_name("fuzz.abnf");
  input.set_type(speech::GrammarInput::ABNF);
  input.mutable_abnf_input()->set_grammar(std::string(reinterpret_cast<const char*>(data), size));
  const bool normalize = (size & 1) != 0;
  const bool append_silence = (size & 2) != 0;

  speech_grammar::AbnfCompiler compiler;
  std::unique_ptr<nlp_fst::StdVectorFst> grammar;
  std::unique_ptr<nlp_fst::StdVectorFst> semantics;
  bool script_tags = true;
  const speech::Status status = compiler.Compile(input, normalize, append_silence, IncludeDir(),
                                                 &grammar, &semantics, &script_tags);
  if (status.IsError()) {
    Require(status.code() == speech::MALFORMED_GRAMMAR_INPUT);
    Require(grammar == nullptr && semantics == nullptr);
    return 0;
  }
  Require(grammar != nullptr && semantics != nullptr);
  Require(grammar->InputSymbols() != nullptr && grammar->OutputSymbols() != nullptr);
  Require(semantics->InputSymbols() != nullptr && semantics->OutputSymbols() != nullptr);
  const nlp_fst::SymbolTable& gwords = *grammar->OutputSymbols();
  for (nlp_fst::StdArc::StateId s = 0; s < grammar->NumStates(); ++s) {
    for (nlp_fst::ArcIterator<nlp_fst::StdVectorFst> it(*grammar, s); !it.Done(); it.Next()) {
      const auto olabel = it.Value().olabel;
      Require(olabel == speech::SrgsSigmaNode::kSigmaLabel || !gwords.Find(olabel).empty());
    }
  }
  return 0;
}
