// Arbitrary bytes as the rule archive of an "FstTextTransformer" resource,
// built by the resource manager; a transformer that loads rewrites a few
// texts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/resource_fuzzing.h"
#include "speech/vesko3/context/text_transformer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::WriteInput("rules.fsts", data, size);
  vesko::ResourceManager manager;
  if (!fuzz::BuildResource(
          "classname: 'FstTextTransformer' params { "
          "[vesko.FstTextTransformerParams.id] { filename: 'rules.fsts' } }",
          &manager)) {
    return 0;
  }
  const vesko::TextTransformer* transformer = nullptr;
  fuzz::Require(manager.GetResource("r", &transformer).ok() && transformer != nullptr);
  for (const char* text : {"", "a", "hello world"}) {
    std::vector<std::pair<std::string, float>> results;
    transformer->Transform(text, 3, &results);
    fuzz::Require(results.size() <= 3);
  }
  return 0;
}
