// Feeds arbitrary bytes to the symbol-table readers as the engine meets
// them: as the file of a "SymbolTable" resource (text and OpenFst binary),
// an "MMapSymbolTable" and a "MarisaSymbolTable". Every symbol of a table
// that loads is looked up both ways, and the table is iterated.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "fuzz/resource_fuzzing.h"

namespace {

uint64_t WalkTable(const nlp_fst::SymbolTable& table) {
  uint64_t sum = table.AvailableKey() + table.LabeledCheckSum().size();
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
  sum += table.Find(int64_t{-1}).size() + table.Find(int64_t{1} << 40).size();
  return sum + static_cast<uint64_t>(table.Find(std::string("<eps>")));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::WriteInput("input.syms", data, size);
  for (const char* def : {
           "classname: 'SymbolTable' params { [vesko.SymbolTableParams.id] { "
           "filename: 'input.syms' } }",
           "classname: 'SymbolTable' params { [vesko.SymbolTableParams.id] { "
           "filename: 'input.syms' fst_field_separator: ':' } }",
           "classname: 'SymbolTable' params { [vesko.SymbolTableParams.id] { "
           "filename: 'input.syms' binary: true } }",
           "classname: 'MMapSymbolTable' params { [vesko.SymbolTableParams.id] { "
           "filename: 'input.syms' } }",
           "classname: 'MarisaSymbolTable' params { [vesko.SymbolTableParams.id] { "
           "filename: 'input.syms' } }",
       }) {
    vesko::ResourceManager manager;
    if (!fuzz::BuildResource(def, &manager)) continue;
    const nlp_fst::SymbolTable* table = nullptr;
    fuzz::Require(manager.GetResource("r", &table).ok() && table != nullptr);
    WalkTable(*table);
  }
  return 0;
}
