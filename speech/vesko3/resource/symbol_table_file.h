// The file of a read-only symbol-table resource: the vesko.SymbolTableParams
// filename (the only field these builders read) resolved on the directories.
#ifndef SPEECH_VESKO3_RESOURCE_SYMBOL_TABLE_FILE_H_
#define SPEECH_VESKO3_RESOURCE_SYMBOL_TABLE_FILE_H_

#include <string>

#include "speech/vesko3/resource/resource_builder.h"

namespace vesko {

// INITIALIZATION_ERROR without the extension or with an empty filename; the
// status of a failed resolution unchanged.
Res ResolveSymbolTableFile(const Params& params, const Dirs& dirs,
                           std::string* path);

// Reads the resolved file with Table::Read; INITIALIZATION_ERROR "Unable to
// load '<path>'" when that gives none.
template <class Table>
Res LoadReadOnlySymbolTable(const Params& params, const Dirs& dirs,
                            Table** out) {
  std::string path;
  RETURN_IF_ERROR(ResolveSymbolTableFile(params, dirs, &path));
  Table* table = Table::Read(path);
  if (table == nullptr) {
    return Res(INITIALIZATION_ERROR, "Unable to load '" + path + "'");
  }
  *out = table;
  return Res();
}

}  // namespace vesko

#endif  // SPEECH_VESKO3_RESOURCE_SYMBOL_TABLE_FILE_H_
