/*
 * Supplies the base class's defaults: the destructor, and an include-path setter that aborts
 * unless overridden.
 */
#include "speech/grammar/internal/compiler.h"

#include "base/logging.h"

namespace speech_grammar {

Compiler::~Compiler() = default;

void Compiler::SetIncludeFilePath(const std::string& path) {
  LOG(FATAL) << "SetIncludeFilePath only supported for ABNF grammars";
}

}  // namespace speech_grammar
