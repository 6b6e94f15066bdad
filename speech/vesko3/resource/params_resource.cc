// "Params" resources (a named parameter block taken from the definition) and
// "SymbolTable" resources (an OpenFst symbol table read from a file).
#include "speech/vesko3/resource/params_resource.h"

#include <fstream>

#include "file/file.h"
#include "speech/portable/core/path.h"
#include "speech/portable/fst/fst_image_check.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/resource/symbol_table_params.pb.h"

namespace vesko {

// Reads no file, so dirs is unused and the call cannot return an error. The caller owns the copy;
// ResourceBuilderBase puts it in a unique_ptr.
Res CreateParamsResource(const Params& params, const Dirs& /*dirs*/, Params** out) {
  *out = new Params(params);
  return Res();
}

// Sets *out only on success. The checks run from the parameters to the path to the content, so the
// message names the first thing that is wrong.
Res CreateSymbolTableResource(const Params& params, const Dirs& dirs,
                              nlp_fst::SymbolTable** out) {
  if (!params.HasExtension(SymbolTableParams::id)) {
    return Res(INITIALIZATION_ERROR,
               "Invalid params - does not contain SymbolTableParams");
  }
  const SymbolTableParams& p = params.GetExtension(SymbolTableParams::id);
  if (p.filename().empty()) {
    return Res(INITIALIZATION_ERROR,
               "Invalid SymbolTableParams - filename not specified");
  }
  std::string path;
  // The search error is passed on unchanged, because the builder compares its code with
  // FILE_NOT_FOUND when a missing file may be skipped.
  RETURN_IF_ERROR(FindFileOnPath(p.filename(), dirs, &path));
  // The text reader reads lines until end of file: a device that never ends
  // would exhaust memory.
  if (!file::IsRegularFile(path).ok()) {
    return Res(INITIALIZATION_ERROR, "Not a regular file: '" + path + "'");
  }
  nlp_fst::SymbolTable* table = nullptr;
  if (p.binary()) {
    std::ifstream in(path, std::ios::in | std::ios::binary);
    // A file that does not open or does not pass SymbolTableFits leaves table null and ends in the
    // same error as a failed read.
    if (in && speech::internal::SymbolTableFits(in)) table = nlp_fst::SymbolTable::Read(in, path);
  } else {
    nlp_fst::SymbolTableTextOptions options(/*allow_negative_labels=*/false);
    // Overridden only when set, so that OpenFst's default separators otherwise apply.
    if (p.has_fst_field_separator()) options.fst_field_separator = p.fst_field_separator();
    table = nlp_fst::SymbolTable::ReadText(path, options);
  }
  if (table == nullptr) {
    return Res(INITIALIZATION_ERROR,
               "Unable to read symbol table from file '" + path + "'");
  }
  *out = table;
  return Res();
}

ParamsResourceBuilder::ParamsResourceBuilder()
    : ResourceBuilderBase("Params", IndependentFactory<Params>(&CreateParamsResource)) {}

SymbolTableResourceBuilder::SymbolTableResourceBuilder()
    : ResourceBuilderBase("SymbolTable", IndependentFactory<nlp_fst::SymbolTable>(
                                             &CreateSymbolTableResource)) {}

// Builders are looked up by class name, the resource class followed by "ResourceBuilder".
REGISTER_CLASS(ParamsResourceBuilder);
REGISTER_CLASS(SymbolTableResourceBuilder);

}  // namespace vesko
