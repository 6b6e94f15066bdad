// Reads arbitrary bytes as an FST file through OpenFst's generic reader, the
// way the engine opens model files, when the header names one of the
// low-order compact types (other types are OpenFst's own readers), then
// walks every state and arc of what was read. A damaged file must be
// refused, never read out of bounds.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include "speech/portable/fst/compact/low_order_compactor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FLAGS_fst_error_fatal = false;  // as the engine sets it at load
  if (size > (1 << 16)) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  {
    std::istringstream in(bytes);
    nlp_fst::FstHeader header;
    if (!header.Read(in, "fuzz")) return 0;
    if (header.FstType() != "compact_low_order_1102" &&
        header.FstType() != "compact_low_order_1124") {
      return 0;
    }
  }
  std::istringstream in(bytes);
  std::unique_ptr<nlp_fst::StdFst> fst(
      nlp_fst::StdFst::Read(in, nlp_fst::FstReadOptions("fuzz")));
  if (fst == nullptr) return 0;
  int64_t targets = 0;
  for (nlp_fst::StateIterator<nlp_fst::StdFst> siter(*fst); !siter.Done(); siter.Next()) {
    const auto s = siter.Value();
    (void)fst->Final(s);
    for (nlp_fst::ArcIterator<nlp_fst::StdFst> aiter(*fst, s); !aiter.Done(); aiter.Next()) {
      targets += aiter.Value().nextstate;
    }
  }
  (void)fst->Start();
  (void)targets;
  return 0;
}
