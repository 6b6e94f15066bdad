/*
 * Turns the filename of a symbol-table parameter extension into the path of an existing regular
 * file, checking the parameters, then the search, then the file type, with the first failure
 * returned.
 */
#include "speech/vesko3/resource/symbol_table_file.h"

#include "file/file.h"
#include "speech/portable/core/path.h"
#include "speech/vesko3/resource/symbol_table_params.pb.h"

namespace vesko {

Res ResolveSymbolTableFile(const Params& params, const Dirs& dirs,
                           std::string* path) {
  if (!params.HasExtension(SymbolTableParams::id)) {
    return Res(INITIALIZATION_ERROR, "Must specify SymbolTableParams");
  }
  const SymbolTableParams& p = params.GetExtension(SymbolTableParams::id);
  if (p.filename().empty()) {
    return Res(INITIALIZATION_ERROR,
               "Invalid SymbolTableParams - filename not specified");
  }
  RETURN_IF_ERROR(FindFileOnPath(p.filename(), dirs, path));
  // A device or FIFO in place of the table could block or never end.
  if (!file::IsRegularFile(*path).ok()) {
    // The message needs the resolved name, so it is copied before the clear; a refused path does
    // not stay in the caller's string.
    const std::string found = *path;
    path->clear();
    return Res(INITIALIZATION_ERROR, "Not a regular file: '" + found + "'");
  }
  return Res();
}

}  // namespace vesko
