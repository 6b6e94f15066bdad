// Checks of an FST file's header against the size of its stream, made
// before OpenFst reads it: OpenFst's readers trust the header's string
// lengths and counts, so a damaged header can make them read gigabytes or
// allocate beyond memory (which ends the process).
#ifndef SPEECH_PORTABLE_FST_FST_IMAGE_CHECK_H_
#define SPEECH_PORTABLE_FST_FST_IMAGE_CHECK_H_

#include <cstdint>
#include <istream>
#include <memory>
#include <string>

#include "speech/portable/fst/nlp_fst.h"

namespace speech {
namespace internal {

// OpenFst's header and symbol-table readers take each string a byte at a
// time for as many bytes as its length field says, on past the end of the
// stream (a wrong length costs gigabytes and seconds). True when every
// string of the FST header at the position of strm, and of the symbol
// tables that its flags announce, lies within the stream, or when strm
// cannot seek; the stream is back at its position then.
inline bool HeaderFits(std::istream& strm) {
  const std::streamoff start = strm.tellg();
  if (start < 0) return true;
  strm.seekg(0, std::ios::end);
  const std::streamoff end = strm.tellg();
  strm.seekg(start);
  if (!strm || end < start) return false;
  std::streamoff at = start;
  auto skip = [&](std::streamoff n) {
    if (n < 0 || n > end - at) return false;
    at += n;
    return true;
  };
  auto read = [&](auto* value) {
    strm.seekg(at);
    strm.read(reinterpret_cast<char*>(value), sizeof(*value));
    return strm && skip(sizeof(*value));
  };
  auto text = [&]() {
    int32_t length = 0;
    return read(&length) && skip(length);
  };
  int32_t magic = 0;
  int32_t version = 0;
  int32_t flags = 0;
  bool fits = read(&magic) && text() && text() && read(&version) && read(&flags) &&
              skip(4 * sizeof(int64_t));  // properties, start, states, arcs
  for (int flag : {nlp_fst::FstHeader::HAS_ISYMBOLS, nlp_fst::FstHeader::HAS_OSYMBOLS}) {
    if (!fits || !(flags & flag)) continue;
    int64_t available_key = 0;
    int64_t size = 0;
    fits = read(&magic) && text() && read(&available_key) && read(&size) && size >= 0;
    for (int64_t i = 0; fits && i < size; ++i) fits = text() && skip(sizeof(int64_t));
  }
  strm.clear();
  strm.seekg(start);
  return fits && static_cast<bool>(strm);
}

// Reads past the symbol tables that hdr, just read from strm, announces;
// false when one cannot be read.
inline bool SkipSymbolTables(std::istream& strm, const nlp_fst::FstHeader& hdr) {
  for (int flag : {nlp_fst::FstHeader::HAS_ISYMBOLS, nlp_fst::FstHeader::HAS_OSYMBOLS}) {
    if (!(hdr.GetFlags() & flag)) continue;
    std::unique_ptr<nlp_fst::SymbolTable> symbols(
        nlp_fst::SymbolTable::Read(strm, "<unspecified>"));
    if (symbols == nullptr) return false;
  }
  return true;
}

// True when the header at the position of strm fits the stream (HeaderFits)
// and, for the "vector" and "const" FSTs of standard arcs, its state and arc
// counts fit the bytes after it: each state and arc of these types takes a
// fixed least number of bytes in the file. Other types are left to their
// readers. True also when strm cannot seek; the stream is back at its
// position then.
inline bool FstCountsFit(std::istream& strm) {
  const std::streamoff start = strm.tellg();
  if (start < 0) return true;
  if (!HeaderFits(strm)) return false;
  nlp_fst::FstHeader hdr;
  bool fits = hdr.Read(strm, "<unspecified>") && SkipSymbolTables(strm, hdr);
  if (fits && hdr.ArcType() == nlp_fst::StdArc::Type()) {
    const std::streamoff body = strm.tellg();
    strm.seekg(0, std::ios::end);
    const int64_t left = static_cast<int64_t>(strm.tellg() - body);
    // A vector state is at least its final weight and arc count, a const
    // state its final weight and four 32-bit fields; an arc is two labels, a
    // weight and a next state.
    int64_t state_bytes = 0;
    if (hdr.FstType() == "vector") state_bytes = sizeof(float) + sizeof(int64_t);
    if (hdr.FstType() == "const") state_bytes = sizeof(float) + 4 * sizeof(uint32_t);
    const int64_t arc_bytes = sizeof(nlp_fst::StdArc);
    const int64_t states = hdr.NumStates();
    const int64_t arcs = hdr.NumArcs();
    if (left < 0) {
      fits = false;
    } else if (hdr.FstType() == "vector") {
      // A vector FST may leave its counts open (-1) and be read to the end
      // of the stream.
      fits = (states == -1 || (states >= 0 && states <= left / state_bytes)) &&
             (arcs == -1 || (arcs >= 0 && arcs <= left / arc_bytes));
    } else if (hdr.FstType() == "const") {
      // A const FST stores every state and every arc.
      fits = arcs >= 0 && arcs <= left / arc_bytes && states >= 0 &&
             states <= (left - arcs * arc_bytes) / state_bytes;
    }
  }
  strm.clear();
  strm.seekg(start);
  return fits && static_cast<bool>(strm);
}

}  // namespace internal
}  // namespace speech

#endif  // SPEECH_PORTABLE_FST_FST_IMAGE_CHECK_H_
