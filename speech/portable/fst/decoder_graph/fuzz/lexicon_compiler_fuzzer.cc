// Compiles arbitrary dictionary text into L and CL. The first two bytes pick
// the compiler's switches; the rest is read as a dictionary file. The word
// table holds every dictionary word (a composed word only through its parts
// when the first byte's top bit is set) and the phone table every phone
// named, plus "sil" and a monophone word per phone. Any status is fine; the
// compiler must not crash, hang or leak.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "absl/strings/str_split.h"
#include "speech/portable/fst/decoder_graph/lexicon_transducer_compiler.h"
#include "speech/portable/fst/decoder_graph/pron_dict.h"
#include "speech/portable/fst/nlp_fst.h"

namespace {

constexpr size_t kMaxInput = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FLAGS_fst_error_fatal = false;  // as the engine sets it at load
  if (size < 2 || size > kMaxInput) return 0;
  const uint16_t bits = static_cast<uint16_t>(data[0] | (data[1] << 8));
  std::istringstream in(std::string(reinterpret_cast<const char*>(data) + 2, size - 2));
  speech::PronDict dict;
  dict.ReadFromStream(in);

  nlp_fst::SymbolTable words("words");
  nlp_fst::SymbolTable phones("phones");
  words.AddSymbol("<epsilon>");
  phones.AddSymbol("<epsilon>");
  phones.AddSymbol("sil");
  const bool split_composed = bits & 0x80;
  for (const auto& [word, entry] : dict) {
    if (split_composed && word.find('|') != std::string::npos) {
      for (absl::string_view part : absl::StrSplit(word, '|', absl::SkipEmpty())) {
        words.AddSymbol(std::string(part));
      }
    } else {
      words.AddSymbol(word);
    }
    for (const auto& pron : entry.prons) {
      for (absl::string_view phone : absl::StrSplit(pron.text, ' ', absl::SkipEmpty())) {
        phones.AddSymbol(std::string(phone));
      }
    }
  }
  for (const auto& it : phones) {
    if (it.Label() != 0) words.AddSymbol(it.Symbol() + ".monophone");
  }
  nlp_fst::StdVectorFst context;
  context.SetStart(context.AddState());
  context.SetFinal(0, nlp_fst::StdArc::Weight::One());
  for (int64_t p = 1; p < phones.AvailableKey(); ++p) {
    context.AddArc(0, nlp_fst::StdArc(p, p, nlp_fst::StdArc::Weight::One(), 0));
  }

  speech::LexiconTransducerCompilerOptions options;
  speech::LexiconTransducerParams& params = options.params;
  params.set_determinize_cl(bits & 0x1);
  params.set_compact_lexicon(!(bits & 0x2));
  params.set_epsilon_free_l(bits & 0x4);
  params.set_unique_pronunciations(bits & 0x8);
  params.set_use_disambiguation(!(bits & 0x10));
  params.set_word_sync_disambiguation(bits & 0x20);
  params.set_weighted_pronunciations(bits & 0x40);
  if (bits & 0x100) params.set_closure_silence("sil");
  params.set_optional_end_silence(bits & 0x200);
  if (bits & 0x400) params.set_optional_start_silence("sil");
  params.set_add_monophones(bits & 0x800);
  params.set_push_word_labels_to_end(bits & 0x1000);
  params.set_label_lookahead(bits & 0x2000);
  params.set_verify_cl(true);
  params.set_allow_epsilon_closure(!(bits & 0x8000));
  const bool with_context = bits & 0x4000;

  speech::LexiconTransducerCompiler compiler(words, phones, &dict,
                                             with_context ? &context : nullptr, options);
  if (compiler.Init().ok() && compiler.Compile().ok()) {
    const nlp_fst::StdFst* cl = compiler.CLfst();
    if (cl == nullptr) __builtin_trap();
    for (nlp_fst::StateIterator<nlp_fst::StdFst> s(*cl); !s.Done(); s.Next()) {
      for (nlp_fst::ArcIterator<nlp_fst::StdFst> a(*cl, s.Value()); !a.Done(); a.Next()) {
      }
    }
  }
  return 0;
}
