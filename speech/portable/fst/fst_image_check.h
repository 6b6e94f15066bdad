// Checks of an FST file's header against the size of its stream, made
// before OpenFst reads it: OpenFst's readers trust the header's string
// lengths and counts, so a damaged header can make them read gigabytes or
// allocate beyond memory (which ends the process).
#ifndef SPEECH_PORTABLE_FST_FST_IMAGE_CHECK_H_
#define SPEECH_PORTABLE_FST_FST_IMAGE_CHECK_H_

#include <algorithm>
#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "speech/portable/fst/nlp_fst.h"

namespace speech {
namespace internal {

// Walks the stored strings and values of an OpenFst stream from its
// position, by absolute offsets, without reading past its end.
class StoredFields {
 public:
  explicit StoredFields(std::istream& strm) : strm_(strm), start_(strm.tellg()) {
    if (start_ < 0) return;
    strm_.seekg(0, std::ios::end);
    end_ = strm_.tellg();
    strm_.seekg(start_);
    at_ = start_;
  }
  // False when the stream cannot seek.
  bool seekable() const { return start_ >= 0; }
  bool Skip(std::streamoff n) {
    if (!strm_ || end_ < start_ || n < 0 || n > end_ - at_) return false;
    at_ += n;
    return true;
  }
  template <class T>
  bool Read(T* value) {
    strm_.seekg(at_);
    strm_.read(reinterpret_cast<char*>(value), sizeof(*value));
    return strm_ && Skip(sizeof(*value));
  }
  bool Text() {
    int32_t length = 0;
    return Read(&length) && Skip(length);
  }
  // A symbol table as OpenFst writes it.
  bool SymbolTable() {
    int32_t magic = 0;
    int64_t available_key = 0;
    int64_t size = 0;
    bool fits = Read(&magic) && Text() && Read(&available_key) && Read(&size) && size >= 0;
    for (int64_t i = 0; fits && i < size; ++i) fits = Text() && Skip(sizeof(int64_t));
    return fits;
  }
  // The stream back at its position; fits, unless the stream failed.
  bool Done(bool fits) {
    strm_.clear();
    strm_.seekg(start_);
    return fits && static_cast<bool>(strm_);
  }

 private:
  std::istream& strm_;
  std::streamoff start_;
  std::streamoff end_ = 0;
  std::streamoff at_ = 0;
};

// OpenFst's header and symbol-table readers take each string a byte at a
// time for as many bytes as its length field says, on past the end of the
// stream (a wrong length costs gigabytes and seconds). True when every
// string of the FST header at the position of strm, and of the symbol
// tables that its flags announce, lies within the stream, or when strm
// cannot seek; the stream is back at its position then.
inline bool HeaderFits(std::istream& strm) {
  StoredFields fields(strm);
  if (!fields.seekable()) return true;
  int32_t magic = 0;
  int32_t version = 0;
  int32_t flags = 0;
  bool fits = fields.Read(&magic) && fields.Text() && fields.Text() && fields.Read(&version) &&
              fields.Read(&flags) &&
              fields.Skip(4 * sizeof(int64_t));  // properties, start, states, arcs
  for (int flag : {nlp_fst::FstHeader::HAS_ISYMBOLS, nlp_fst::FstHeader::HAS_OSYMBOLS}) {
    if (fits && (flags & flag)) fits = fields.SymbolTable();
  }
  return fields.Done(fits);
}

// The same for a symbol table of OpenFst's binary form at the position of
// strm.
inline bool SymbolTableFits(std::istream& strm) {
  StoredFields fields(strm);
  if (!fields.seekable()) return true;
  return fields.Done(fields.SymbolTable());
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

// Reads a range [at, end) of a seekable stream by absolute position: values,
// skipped bytes and arrays, each false once it would pass the end.
class StreamRange {
 public:
  StreamRange(std::istream& strm, std::streamoff at, std::streamoff end)
      : strm_(strm), at_(at), end_(end) {}

  std::streamoff at() const { return at_; }
  int64_t left() const { return static_cast<int64_t>(end_ - at_); }

  bool Skip(int64_t n) {
    if (n < 0 || n > left()) return false;
    at_ += n;
    return true;
  }
  template <class T>
  bool Read(T* value) {
    if (left() < static_cast<int64_t>(sizeof(T))) return false;
    strm_.seekg(at_);
    strm_.read(reinterpret_cast<char*>(value), sizeof(T));
    return static_cast<bool>(strm_) && Skip(sizeof(T));
  }
  // A stored bool: false unless its byte is 0 or 1.
  bool ReadBool(bool* value) {
    uint8_t byte = 0;
    if (!Read(&byte) || byte > 1) return false;
    *value = byte == 1;
    return true;
  }
  // As OpenFst's AlignInput: on to the next multiple of 16 bytes of the
  // stream position.
  bool Align() { return Skip((16 - at_ % 16) % 16); }
  // Reads count values of T, calling visit(index, value) on each until it
  // returns false.
  template <class T, class Visit>
  bool ForEach(int64_t count, Visit visit) {
    if (count < 0 || count > left() / static_cast<int64_t>(sizeof(T))) return false;
    std::vector<T> block;
    for (int64_t i = 0; i < count;) {
      const int64_t n = std::min<int64_t>(count - i, 4096);
      block.resize(n);
      strm_.seekg(at_);
      strm_.read(reinterpret_cast<char*>(block.data()), n * sizeof(T));
      if (!strm_ || !Skip(n * sizeof(T))) return false;
      for (const T& value : block) {
        if (!visit(i++, value)) return false;
      }
    }
    return true;
  }
  // The header (with its symbol tables) at the position; false when it does
  // not fit or cannot be read.
  bool ReadHeader(nlp_fst::FstHeader* hdr) {
    strm_.seekg(at_);
    if (!HeaderFits(strm_) || !hdr->Read(strm_, "<unspecified>") ||
        !SkipSymbolTables(strm_, *hdr)) {
      return false;
    }
    const std::streamoff at = strm_.tellg();
    if (at < at_ || at > end_) return false;
    at_ = at;
    return true;
  }

 private:
  std::istream& strm_;
  std::streamoff at_;
  std::streamoff end_;
};

// The ones among the first num_bits bits of words; false when a bit past
// num_bits is set in the last word.
inline bool CountOnes(const uint64_t* words, uint64_t num_bits, uint64_t* ones) {
  const uint64_t full = num_bits / 64;
  const uint64_t rest = num_bits % 64;
  uint64_t count = 0;
  for (uint64_t i = 0; i < full; ++i) count += __builtin_popcountll(words[i]);
  if (rest != 0) {
    if ((words[full] >> rest) != 0) return false;
    count += __builtin_popcountll(words[full]);
  }
  *ones = count;
  return true;
}

}  // namespace internal

// True when the three bitmaps of an n-gram image (the words after its
// counts: context tree, futures, final states) let OpenFst's NGramFst walk
// every state without reading outside its arrays or asserting: the context
// tree has one 1 per state and is a level-order tree (the root first, then
// the end of the super-root's list, then the root's first child; each other
// node's parent precedes it), the futures bitmap has one 1 per future and
// the final bitmap one per final state, and no bit is set past a bitmap's
// end. NGramFst checks none of this and its rank and select index takes
// bitmaps below 2^32 bits only. The bitmaps span
// NGramBitmapWords(num_states, num_futures) words.
inline uint64_t NGramBitmapWords(uint64_t num_states, uint64_t num_futures) {
  using nlp_fst::BitmapIndex;
  return BitmapIndex::StorageSize(2 * num_states + 1) +
         BitmapIndex::StorageSize(num_futures + num_states + 1) +
         BitmapIndex::StorageSize(num_states);
}
inline bool NGramBitmapsSound(uint64_t num_states, uint64_t num_futures, uint64_t num_final,
                              const uint64_t* bits) {
  using nlp_fst::BitmapIndex;
  constexpr uint64_t kMaxBits = uint64_t{1} << 32;
  const uint64_t context_bits = 2 * num_states + 1;
  const uint64_t future_bits = num_futures + num_states + 1;
  if (num_states >= kMaxBits || num_futures >= kMaxBits || context_bits >= kMaxBits ||
      future_bits >= kMaxBits) {
    return false;
  }
  const uint64_t* context = bits;
  const uint64_t* future = context + BitmapIndex::StorageSize(context_bits);
  const uint64_t* final = future + BitmapIndex::StorageSize(future_bits);
  uint64_t ones = 0;
  if (!internal::CountOnes(context, context_bits, &ones) || ones != num_states ||
      !internal::CountOnes(future, future_bits, &ones) || ones != num_futures ||
      !internal::CountOnes(final, num_states, &ones) || ones != num_final) {
    return false;
  }
  if (!BitmapIndex::Get(context, 0) || BitmapIndex::Get(context, 1) ||
      !BitmapIndex::Get(context, 2)) {
    return false;
  }
  // The node at position p with o ones before it is state o; its parent is
  // state (p - o) - 1, the number of zeros before it less one.
  uint64_t before = 0;
  for (uint64_t w = 0; w < BitmapIndex::StorageSize(context_bits); ++w) {
    for (uint64_t word = context[w]; word != 0; word &= word - 1) {
      const uint64_t p = w * 64 + __builtin_ctzll(word);
      if (p > 2 * before) return false;
      ++before;
    }
  }
  return true;
}

namespace internal {

// The problem of the "ngram" FST of arcs A at the position of strm, or empty:
// OpenFst's n-gram reader allocates what the counts in the stream ask for
// (and keeps it when the stream then ends early), and trusts the bitmaps it
// reads, so the counts are checked against the bytes left and the bitmaps
// with NGramBitmapsSound. The stream is back at its position when empty.
template <class A>
std::string NGramProblem(std::istream& strm) {
  const std::string cut = "cut short";
  const std::streamoff start = strm.tellg();
  if (start < 0) return "";
  strm.seekg(0, std::ios::end);
  const std::streamoff end = strm.tellg();
  strm.seekg(start);
  if (end < start || !strm) return cut;
  nlp_fst::FstHeader hdr;
  if (!HeaderFits(strm) || !hdr.Read(strm, "<unspecified>")) return cut;
  // The counts follow the symbol tables, if any.
  if (!SkipSymbolTables(strm, hdr)) return "unreadable";
  uint64_t counts[3];
  strm.read(reinterpret_cast<char*>(counts), sizeof(counts));
  const std::streamoff data = strm.tellg();
  if (!strm || data < 0 || data > end) return cut;
  const uint64_t left = static_cast<uint64_t>(end - data) + sizeof(counts);
  for (uint64_t count : counts) {
    if (count > left) return cut;
  }
  const uint64_t needed =
      nlp_fst::internal::NGramFstImpl<A>::Storage(counts[0], counts[1], counts[2]);
  if (needed > left) return cut;
  std::vector<uint64_t> bits(NGramBitmapWords(counts[0], counts[1]));
  strm.read(reinterpret_cast<char*>(bits.data()), bits.size() * sizeof(uint64_t));
  if (!strm) return cut;
  if (!NGramBitmapsSound(counts[0], counts[1], counts[2], bits.data())) return "malformed";
  strm.seekg(start);
  return strm ? "" : cut;
}

// An arc of standard arcs as the vector, const and look-ahead files store it.
struct StoredStdArc {
  int32_t ilabel;
  int32_t olabel;
  float weight;
  int32_t nextstate;
};
static_assert(sizeof(StoredStdArc) == sizeof(nlp_fst::StdArc), "arc layout");

inline bool StartFits(const nlp_fst::FstHeader& hdr, int64_t num_states) {
  return hdr.Start() == nlp_fst::kNoStateId ||
         (hdr.Start() >= 0 && hdr.Start() < num_states);
}

// A "vector" body: every state's arc count fits the bytes after it (OpenFst
// reserves what it says) and every arc leads to a state.
inline bool VectorBodyFits(StreamRange* range, const nlp_fst::FstHeader& hdr) {
  const int64_t states = hdr.NumStates();
  if (states < -1) return false;
  int64_t read = 0;
  int64_t max_next = -1;
  // A vector FST may leave its state count open (-1) and be read to the end
  // of the stream.
  while (states == -1 ? range->left() >= static_cast<int64_t>(sizeof(float)) : read < states) {
    float weight = 0;
    int64_t num_arcs = 0;
    if (!range->Read(&weight) || !range->Read(&num_arcs)) return false;
    const bool arcs_read = range->ForEach<StoredStdArc>(num_arcs, [&](int64_t, const StoredStdArc& arc) {
      max_next = std::max<int64_t>(max_next, arc.nextstate);
      return arc.nextstate >= 0;
    });
    if (!arcs_read) return false;
    ++read;
  }
  return max_next < read && StartFits(hdr, read);
}

// A const state with offsets of type U, laid out as OpenFst's.
template <class U>
struct StoredConstState {
  float weight;
  U pos;
  U num_arcs;
  U num_input_epsilons;
  U num_output_epsilons;
};

// A "const" body with offsets of type U: the counts fit, each state's arcs
// lie among the arcs, and every arc leads to a state.
template <class U>
bool ConstBodyFits(StreamRange* range, const nlp_fst::FstHeader& hdr) {
  const int64_t states = hdr.NumStates();
  const int64_t arcs = hdr.NumArcs();
  // Files of version 1 are aligned without saying so.
  const bool aligned = (hdr.GetFlags() & nlp_fst::FstHeader::IS_ALIGNED) || hdr.Version() == 1;
  if (states < 0 || arcs < 0 || !StartFits(hdr, states)) return false;
  if (aligned && !range->Align()) return false;
  const bool states_read =
      range->ForEach<StoredConstState<U>>(states, [&](int64_t, const StoredConstState<U>& state) {
        return static_cast<uint64_t>(state.pos) <= static_cast<uint64_t>(arcs) &&
               static_cast<uint64_t>(state.num_arcs) <= static_cast<uint64_t>(arcs) - state.pos &&
               state.num_input_epsilons <= state.num_arcs &&
               state.num_output_epsilons <= state.num_arcs;
      });
  if (!states_read || (aligned && !range->Align())) return false;
  return range->ForEach<StoredStdArc>(arcs, [&](int64_t, const StoredStdArc& arc) {
    return arc.nextstate >= 0 && arc.nextstate < states;
  });
}

inline bool ConstFamilyBodyFits(StreamRange* range, const nlp_fst::FstHeader& hdr,
                                bool* known) {
  *known = true;
  const std::string& type = hdr.FstType();
  if (type == "const") return ConstBodyFits<uint32_t>(range, hdr);
  if (type == "const8") return ConstBodyFits<uint8_t>(range, hdr);
  if (type == "const16") return ConstBodyFits<uint16_t>(range, hdr);
  if (type == "const64") return ConstBodyFits<uint64_t>(range, hdr);
  *known = false;
  return true;
}

// The label-reachability data of a label look-ahead FST: every stored
// container fits the bytes after it (OpenFst reserves what its count says),
// and there is one interval set per state of the FST, as its matcher
// assumes.
inline bool ReachableDataFits(StreamRange* range, int64_t num_states) {
  bool reach_input = false;
  bool keep_relabel_data = false;
  int32_t final_label = 0;
  int64_t count = 0;
  if (!range->ReadBool(&reach_input) || !range->ReadBool(&keep_relabel_data)) return false;
  if (keep_relabel_data) {
    if (!range->Read(&count) || count < 0 || count > range->left() / 8 || !range->Skip(count * 8)) {
      return false;
    }
  }
  if (!range->Read(&final_label) || !range->Read(&count) || count != num_states) return false;
  for (int64_t i = 0; i < num_states; ++i) {
    int64_t intervals = 0;
    int32_t set_count = 0;
    if (!range->Read(&intervals) || intervals < 0 || intervals > range->left() / 8 ||
        !range->Skip(intervals * 8) || !range->Read(&set_count)) {
      return false;
    }
  }
  return true;
}

inline bool CompactBodyFits(StreamRange* range, const nlp_fst::FstHeader& hdr, bool* known);

// A compact reachability block: its interval block fits the bytes after its
// fields (its entries are bounded by the block when they are read).
inline bool CompactReachableDataFits(StreamRange* range) {
  bool reach_input = false;
  bool aligned = false;
  int32_t final_label = 0;
  int32_t size = 0;
  int32_t count = 0;
  return range->ReadBool(&reach_input) && range->Read(&final_label) && range->Read(&size) &&
         range->Read(&count) && range->ReadBool(&aligned) && (!aligned || range->Align()) &&
         size >= 0 && range->Skip(size);
}

// A look-ahead FST (OpenFst's add-on FST): the contained FST ("const", or the
// packed-label compact FST of the packed-label look-ahead type) and the
// look-ahead data.
inline bool LookAheadBodyFits(StreamRange* range, const nlp_fst::FstHeader& hdr) {
  constexpr int32_t kAddOnMagic = 446681434;  // OpenFst's add-on magic number
  int32_t magic = 0;
  nlp_fst::FstHeader inner;
  if (!range->Read(&magic) || magic != kAddOnMagic || !range->ReadHeader(&inner) ||
      inner.ArcType() != nlp_fst::StdArc::Type()) {
    return false;
  }
  const bool compact_blocks =
      hdr.FstType() == "unweighted_8bit_ilabel_24bit_compact_const_olabel_lookahead";
  if (compact_blocks || hdr.FstType() == "unweighted_8bit_ilabel_24bit_olabel_lookahead") {
    bool known = false;
    if (inner.FstType() != "compact_unweighted_i8 bit_o24bit" ||
        !CompactBodyFits(range, inner, &known) || !known) {
      return false;
    }
  } else if (inner.FstType() != "const" || !ConstBodyFits<uint32_t>(range, inner)) {
    return false;
  }
  bool have_add_on = false;
  if (!range->ReadBool(&have_add_on)) return false;
  if (!have_add_on || hdr.FstType() == "arc_lookahead") return true;
  for (int i = 0; i < 2; ++i) {
    bool have_data = false;
    if (!range->ReadBool(&have_data)) return false;
    if (have_data && !(compact_blocks ? CompactReachableDataFits(range)
                                      : ReachableDataFits(range, inner.NumStates()))) {
      return false;
    }
  }
  return true;
}

// A compact FST of OpenFst's compactors, by type name
// ("compact[8|16|64]_<compactor>"): the state offsets rise to the element
// count and fit the file, the elements fit it, and every arc leads to a
// state. *known is false for other names.
inline bool CompactBodyFits(StreamRange* range, const nlp_fst::FstHeader& hdr, bool* known) {
  const std::string& type = hdr.FstType();
  *known = false;
  if (type.rfind("compact", 0) != 0) return true;
  const size_t underscore = type.find('_');
  if (underscore == std::string::npos) return true;
  const std::string width = type.substr(7, underscore - 7);
  const std::string compactor = type.substr(underscore + 1);
  int64_t offset_bytes = 0;
  if (width.empty()) offset_bytes = 4;
  if (width == "8") offset_bytes = 1;
  if (width == "16") offset_bytes = 2;
  if (width == "64") offset_bytes = 8;
  // Element bytes, and where its next state lies (-1: the next state is
  // implicit, s + 1 unless the label is kNoLabel); the bytes of compactor
  // data before the store, and how the element's first word holds the input
  // label (whole; + 1 in the low byte; + 1 above the low byte).
  int64_t element_bytes = 0;
  int64_t next_at = -1;
  int64_t data_bytes = 0;
  enum { kWhole, kLowByte, kAboveLowByte } label_in = kWhole;
  bool relabel_table = false;  // a versioned output-label table first
  if (compactor == "relabeled_acceptor") {
    element_bytes = 12;
    next_at = 8;
    relabel_table = true;
  } else if (compactor == "unweighted_i8 bit_o24bit") {
    element_bytes = 8;
    next_at = 4;
    label_in = kLowByte;
  } else if (compactor == "quantized_8bit_packed_to_ilabel") {
    element_bytes = 12;
    next_at = 8;
    data_bytes = 8;  // the weight range
    label_in = kAboveLowByte;
  } else if (compactor == "acceptor" || compactor == "unweighted") {
    element_bytes = 12;
    next_at = 8;
  } else if (compactor == "unweighted_acceptor") {
    element_bytes = 8;
    next_at = 4;
  } else if (compactor == "string") {
    element_bytes = 4;
  } else if (compactor == "weighted_string") {
    element_bytes = 8;
  }
  if (offset_bytes == 0 || element_bytes == 0) return true;
  *known = true;
  const int64_t states = hdr.NumStates();
  // As in the const family, files of version 1 are aligned without saying so.
  const bool aligned =
      (hdr.GetFlags() & nlp_fst::FstHeader::IS_ALIGNED) || hdr.Version() == 1;
  if (states < 0 || !StartFits(hdr, states) || !range->Skip(data_bytes)) return false;
  if (relabel_table) {
    int32_t version = 0;
    int64_t entries = 0;
    if (!range->Read(&version) || !range->Read(&entries) || entries < 0 ||
        entries > range->left() / 4 || !range->Skip(entries * 4)) {
      return false;
    }
  }
  std::vector<uint64_t> offsets;
  if (next_at >= 0) {
    // Variable-size compactors: states + 1 offsets.
    if (aligned && !range->Align()) return false;
    if (states >= range->left() / offset_bytes) return false;
    offsets.reserve(states + 1);
    uint64_t previous = 0;
    auto rise = [&](int64_t, auto offset) {
      const uint64_t value = offset;
      if (value < previous) return false;
      previous = value;
      offsets.push_back(value);
      return true;
    };
    bool read = false;
    if (offset_bytes == 1) read = range->ForEach<uint8_t>(states + 1, rise);
    if (offset_bytes == 2) read = range->ForEach<uint16_t>(states + 1, rise);
    if (offset_bytes == 4) read = range->ForEach<uint32_t>(states + 1, rise);
    if (offset_bytes == 8) read = range->ForEach<uint64_t>(states + 1, rise);
    if (!read || offsets.front() != 0) return false;
  }
  const uint64_t elements = next_at >= 0 ? offsets.back() : static_cast<uint64_t>(states);
  if (aligned && !range->Align()) return false;
  if (elements > static_cast<uint64_t>(range->left() / element_bytes)) return false;
  int64_t state = 0;
  std::vector<char> element(element_bytes);
  for (uint64_t e = 0; e < elements; ++e) {
    int32_t label = 0;
    int32_t next = 0;
    const std::streamoff at = range->at();
    if (!range->Read(&label)) return false;
    const uint32_t word = static_cast<uint32_t>(label);
    if (label_in == kLowByte) label = static_cast<int32_t>(word & 255u) - 1;
    if (label_in == kAboveLowByte) label = static_cast<int32_t>(word >> 8) - 1;
    if (next_at >= 0) {
      range->Skip(next_at - 4);
      if (!range->Read(&next)) return false;
      while (state < states && offsets[state + 1] <= e) ++state;
      // The first element of a state may be its final weight.
      const bool final_weight = label == nlp_fst::kNoLabel && offsets[state] == e;
      if (!final_weight && (next < 0 || next >= states)) return false;
    } else if (label != nlp_fst::kNoLabel && static_cast<int64_t>(e) + 1 >= states) {
      return false;
    }
    if (!range->Skip(element_bytes - (range->at() - at))) return false;
  }
  return true;
}

}  // namespace internal

namespace internal {

// True when the FST file at the position of strm can be given to OpenFst's
// readers: its header fits the stream (HeaderFits), and for the FST types of
// standard arcs that OpenFst registers ("vector", the "const" family, the
// look-ahead FSTs, the compact FSTs of its compactors, "ngram") and for the
// packed-label and quantized compact FSTs and the packed-label look-ahead FST
// the counts
// and offsets of the body fit the bytes after the header and every arc
// leads to a state. OpenFst's readers trust all of these: they allocate what
// the counts ask for and index with the offsets. Other types are left to
// their readers. With a type, false also for an FST of another type (a
// reader of one type may not check the name). True also when strm cannot
// seek; the stream is back at its position then.
inline bool FstCountsFit(std::istream& strm, const std::string& type_wanted = "") {
  const std::streamoff start = strm.tellg();
  if (start < 0) return true;
  strm.seekg(0, std::ios::end);
  const std::streamoff end = strm.tellg();
  strm.seekg(start);
  if (!strm || end < start) return false;
  StreamRange range(strm, start, end);
  nlp_fst::FstHeader hdr;
  bool fits = range.ReadHeader(&hdr) && (type_wanted.empty() || hdr.FstType() == type_wanted);
  if (fits && hdr.ArcType() == nlp_fst::StdArc::Type()) {
    const std::string& type = hdr.FstType();
    bool known = false;
    if (type == "vector") {
      fits = VectorBodyFits(&range, hdr);
    } else if (type == "olabel_lookahead" || type == "ilabel_lookahead" ||
               type == "arc_lookahead" ||
               type == "unweighted_8bit_ilabel_24bit_olabel_lookahead" ||
               type == "unweighted_8bit_ilabel_24bit_compact_const_olabel_lookahead") {
      fits = LookAheadBodyFits(&range, hdr);
    } else if (type == "ngram") {
      strm.clear();
      strm.seekg(start);
      fits = NGramProblem<nlp_fst::StdArc>(strm).empty();
    } else {
      fits = ConstFamilyBodyFits(&range, hdr, &known);
      if (!known) fits = CompactBodyFits(&range, hdr, &known);
    }
  }
  strm.clear();
  strm.seekg(start);
  return fits && static_cast<bool>(strm);
}

// Whether the property bits an expanded FST read from a file claims hold for
// the FST itself. OpenFst's readers keep the claims as they stand, and one
// that contradicts the FST stops OpenFst's property check once a property is
// computed over it (by an FST built on it, for one). True for FSTs that are
// not expanded, whose readers take their properties from their parts. One
// pass over the FST; a mismatch is logged.
template <class Arc>
bool PropertyClaimsHold(const nlp_fst::Fst<Arc>& fst) {
  if (!fst.Properties(nlp_fst::kExpanded, false)) return true;
  const uint64_t stored = fst.Properties(nlp_fst::kFstProperties, false);
  uint64_t known = 0;
  const uint64_t computed =
      nlp_fst::internal::ComputeProperties(fst, nlp_fst::kFstProperties, &known);
  return nlp_fst::internal::CompatProperties(stored, computed & known);
}

}  // namespace internal

}  // namespace speech

#endif  // SPEECH_PORTABLE_FST_FST_IMAGE_CHECK_H_
