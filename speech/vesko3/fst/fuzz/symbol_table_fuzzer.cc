// Feeds arbitrary bytes to the symbol-table readers as the engine meets
// them: as the file of a "SymbolTable" resource (text and OpenFst binary)
// and of an "MMapSymbolTable". Every symbol of a table that loads is looked
// up both ways and every table is iterated; a memory-mapped one is also
// asked for keys past its end, copied, and its copy read the same way.
// "MarisaSymbolTable" is
// left out: libmarisa maps a trie without checking its structure, and a
// lookup in a damaged trie reads outside it.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"
#include "fuzz/resource_fuzzing.h"

namespace {

// Every read of a table: every position, both lookups, the iterator, the
// name and the checksums.
uint64_t WalkTable(const nlp_fst::SymbolTable& table) {
  uint64_t sum = table.AvailableKey() + table.LabeledCheckSum().size() +
                 table.CheckSum().size() + table.Name().size();
  const size_t size = table.NumSymbols();
  for (size_t pos = 0; pos < size; ++pos) {
    const int64_t key = table.GetNthKey(pos);
    const std::string symbol = table.Find(key);
    sum += symbol.size() + static_cast<uint64_t>(table.Find(symbol));
    sum += table.Member(key) ? 1 : 0;
  }
  size_t iterated = 0;
  for (nlp_fst::SymbolTableIterator it(table); !it.Done() && iterated <= size; it.Next()) {
    sum += static_cast<uint64_t>(it.Value()) + it.Symbol().size();
    ++iterated;
  }
  fuzz::Require(iterated == size);
  return sum;
}

// Keys from 0 up to one past the count any file of input_size bytes could
// hold, both ways, and odd keys.
uint64_t LookUp(const nlp_fst::SymbolTable& table, size_t input_size) {
  uint64_t sum = 0;
  for (int64_t key = -1; key <= static_cast<int64_t>(input_size) + 1; ++key) {
    const std::string symbol = table.Find(key);
    sum += symbol.size() + static_cast<uint64_t>(table.Find(symbol));
  }
  sum += table.Find(int64_t{1} << 40).size() + table.Find(std::numeric_limits<int64_t>::min()).size();
  return sum + static_cast<uint64_t>(table.Find(std::string("<eps>"))) +
         static_cast<uint64_t>(table.Find(std::string()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::WriteInput("input.syms", data, size);
  struct Case {
    const char* def;
    bool read_only;
  };
  for (const Case& c : {
           Case{"classname: 'SymbolTable' params { [vesko.SymbolTableParams.id] { "
                "filename: 'input.syms' } }", false},
           Case{"classname: 'SymbolTable' params { [vesko.SymbolTableParams.id] { "
                "filename: 'input.syms' fst_field_separator: ':' } }", false},
           Case{"classname: 'SymbolTable' params { [vesko.SymbolTableParams.id] { "
                "filename: 'input.syms' binary: true } }", false},
           Case{"classname: 'MMapSymbolTable' params { [vesko.SymbolTableParams.id] { "
                "filename: 'input.syms' } }", true},
       }) {
    vesko::ResourceManager manager;
    if (!fuzz::BuildResource(c.def, &manager)) continue;
    const nlp_fst::SymbolTable* table = nullptr;
    fuzz::Require(manager.GetResource("r", &table).ok() && table != nullptr);
    WalkTable(*table);
    if (c.read_only) {
      LookUp(*table, size);
      std::unique_ptr<nlp_fst::SymbolTable> copy(table->Copy());
      fuzz::Require(copy != nullptr && copy->NumSymbols() == table->NumSymbols() &&
                    copy->CheckSum() == table->CheckSum() &&
                    copy->LabeledCheckSum() == table->LabeledCheckSum());
      WalkTable(*copy);
      LookUp(*copy, size);
    }
  }
  return 0;
}
