// Reads arbitrary bytes as an FST file through OpenFst's generic reader, the
// way the engine opens model files, when the header names one of the
// low-order compact types (other types are OpenFst's own readers), then
// walks every state and arc of what was read. A damaged file must be
// refused, never read out of bounds.
//
// OpenFst's own header and symbol-table readers trust the string lengths and
// counts they read, so inputs whose header strings are long or that carry
// symbol tables are skipped: they would only exercise those readers.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include "speech/portable/fst/compact/low_order_compactor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FLAGS_fst_error_fatal = false;  // as the engine sets it at load
  if (size > (1 << 16)) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  // Magic, then the FST type and arc type strings (int32 length, bytes),
  // version, flags.
  size_t at = 4;
  for (int i = 0; i < 2; ++i) {
    int32_t length;
    if (size < at + 4) return 0;
    std::memcpy(&length, data + at, 4);
    if (length < 0 || length > 64) return 0;
    at += 4 + length;
  }
  int32_t flags;
  if (size < at + 8) return 0;
  std::memcpy(&flags, data + at + 4, 4);
  if (flags & (nlp_fst::FstHeader::HAS_ISYMBOLS | nlp_fst::FstHeader::HAS_OSYMBOLS)) return 0;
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
