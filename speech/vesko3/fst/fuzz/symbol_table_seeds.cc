// Seeds of the symbol-table fuzzer: a table in OpenFst's text and binary
// forms, and as a memory-mapped image.
#include <cstdint>
#include <sstream>

#include "fuzz/fuzz_support.h"
#include "speech/portable/fst/nlp_fst.h"
#include "speech/portable/mirrordata/string.h"
#include "speech/portable/mirrordata/writer.h"

namespace {

std::string Int32(int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// A memory-mapped table image ("mstv_" version 1) of the symbols of keys
// 0..N-1.
std::string MMapImage(const std::vector<std::string>& symbols) {
  std::string offsets = Int32(static_cast<int32_t>(symbols.size() + 1)) + std::string(12, '\0');
  std::string text;
  offsets += Int32(0);
  for (const std::string& s : symbols) {
    text += s;
    offsets += Int32(static_cast<int32_t>(text.size()));
  }
  std::string image;
  mirrordata::AppendChunk("mstv_", Int32(1), &image);
  mirrordata::AppendChunk("i_", offsets, &image);
  mirrordata::AppendChunk("s_", mirrordata::SerializeString(text), &image);
  return image;
}

}  // namespace

std::vector<fuzz::Seed> fuzz::Seeds() {
  std::vector<Seed> seeds;
  nlp_fst::SymbolTable table("words");
  for (const char* word : {"<eps>", "a", "ab", "b", "zz", "hello"}) table.AddSymbol(word);
  table.AddSymbol("gap", 40);
  std::ostringstream text;
  table.WriteText(text);
  seeds.emplace_back("text", text.str());
  seeds.emplace_back("text_colon", "<eps>:0\na:1\nb:7\n");
  std::ostringstream binary;
  table.Write(binary);
  seeds.emplace_back("binary", binary.str());
  seeds.emplace_back("mmap", MMapImage({"<eps>", "a", "ab", "b", "zz"}));
  return seeds;
}
