// Feeds arbitrary bytes to the FAR stream reader as actions and validators
// hand it their archive bytes: the reader opens over a string stream, finds
// the action rule "ZUMBREL_fuzz", walks to the end, and the bytes are then
// loaded as a rule the way Action::Load loads far_data, checked for whether
// any text can match it, and a text is composed with the rule; last, the bytes are loaded as an archive file.
// Seeds: archives from write_far_stream_seeds.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include "fuzz/fuzz_support.h"
#include "speech/grammar/zumbrel/far_stream_reader.h"
#include "speech/grammar/zumbrel/grammar_compose.h"
#include "speech/grammar/zumbrel/grammar_loader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FLAGS_fst_error_fatal = false;  // as the engine sets it at load
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  {
    std::istringstream stream(bytes);
    speech::zumbrel::STTableFarStreamReader<nlp_fst::StdArc, std::istringstream> reader(&stream);
    if (!reader.Error()) {
      if (reader.Find("ZUMBREL_fuzz") && reader.GetFst() == nullptr) __builtin_trap();
      for (reader.Reset(); !reader.Done(); reader.Next()) {
        if (reader.GetFst() == nullptr) __builtin_trap();
      }
    }
  }
  nlp_fst::StdVectorFst* fst = nullptr;
  if (speech::zumbrel::LoadRuleFromFarData(bytes, "ZUMBREL_fuzz", &fst).ok()) {
    // The tagger then composes texts with the rule.
    std::unique_ptr<nlp_fst::StdVectorFst> owned(fst);
    // The check Action::Load runs on every rule it loads.
    speech::zumbrel::WhyNoTextMatches(*owned, /*edited=*/false);
    speech::zumbrel::WhyNoTextMatches(*owned, /*edited=*/true);
    nlp_fst::StdVectorFst composed;
    speech::zumbrel::AcceptsText("Call me at 7", *owned, &composed);
  }
  // The same bytes as an archive file, which the loader opens by its form
  // (an STTable or STList archive, or a single FST).
  const std::string path = fuzz::WriteInput("rules.far", data, size);
  nlp_fst::StdVectorFst* from_file = nullptr;
  if (speech::zumbrel::LoadRuleFromFarFile(path, "ZUMBREL_fuzz", &from_file).ok()) {
    delete from_file;
  }
  return 0;
}
