/*
 * Loads FSTs from files for the resource system and hands each loader to its builder as a factory.
 * The file-based loaders run in three steps: PrepareRead checks the parameters and resolves the
 * path, a reader for the FST type yields a pointer or null, and FinishRead turns that pointer into
 * a result or an error. The steps share no state beyond the path and the read options passed
 * along.
 */
#include "speech/vesko3/resource/fst_resource.h"

#include <fstream>
#include <memory>
#include <string>

#include "file/file.h"
#include "speech/portable/core/path.h"
#include "speech/portable/fst/fst_image_check.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/resource/fst_params.pb.h"

namespace vesko {
namespace {

// The common steps before a read: parameters, resolved path, read options.
Res PrepareRead(const Params& params, const Dirs& dirs, std::string* path,
                nlp_fst::FstReadOptions* options) {
  // Tested first because GetExtension returns a default message for an absent extension, which
  // would then be reported as a missing filename.
  if (!params.HasExtension(FstParams::id)) {
    return Res(INITIALIZATION_ERROR,
               "Invalid parameter - does not contain FstParams");
  }
  const FstParams& p = params.GetExtension(FstParams::id);
  if (p.filename().empty()) {
    return Res(INITIALIZATION_ERROR,
               "Invalid FstParams - filename not specified");
  }
  // The failure goes back unchanged, so a caller can tell a missing file from an unreadable one
  // and skip it if asked to.
  RETURN_IF_ERROR(FindFileOnPath(p.filename(), dirs, path));
  // A directory or a device (a FIFO, /dev/zero) is no FST image; reading
  // one could block or never end.
  if (!file::IsRegularFile(*path).ok()) {
    return Res(INITIALIZATION_ERROR, "Not a regular file: '" + *path + "'");
  }
  *options = nlp_fst::FstReadOptions(*path);
  // Reading into memory is the default. The comparison below is case-sensitive, and an unknown
  // mode is logged without failing the load: "MAP" is read, not mapped.
  options->mode = nlp_fst::FstReadOptions::READ;
  if (p.has_read_mode()) {
    if (p.read_mode() == "map") {
      options->mode = nlp_fst::FstReadOptions::MAP;
    } else if (p.read_mode() != "read") {
      LOG(ERROR) << "Unknown file read mode " << p.read_mode();
    }
  }
  return Res();
}

// The common steps after a read: an FST, and one with a start state.
template <class F>
Res FinishRead(const std::string& path, F* fst, F** out) {
  // Takes ownership at once, so the FST is deleted when the start state check fails. On an error
  // *out is left untouched.
  std::unique_ptr<F> owned(fst);
  if (owned == nullptr) {
    return Res(INITIALIZATION_ERROR, "unable to read fst from file " + path);
  }
  if (owned->Start() == nlp_fst::kNoStateId) {
    return Res(INITIALIZATION_ERROR, "fst read from '" + path + "' is empty");
  }
  *out = owned.release();
  return Res();
}

// Reads an "lmadjust" FST over an n-gram model of F's arcs.
template <class F>
Res LoadAdjustNGramFst(const Params& params, const Dirs& dirs, F** out) {
  std::string path;
  nlp_fst::FstReadOptions options;
  RETURN_IF_ERROR(PrepareRead(params, dirs, &path, &options));
  F* fst = nullptr;
  std::ifstream in(path, std::ios::in | std::ios::binary);
  // Reads through F itself, as the generic reader does not know this type. If the file did not
  // open, fst stays null and FinishRead reports it.
  if (in) fst = F::Read(in, options);
  return FinishRead(path, fst, out);
}

}  // namespace

Res LoadStdFst(const Params& params, const Dirs& dirs, nlp_fst::StdFst** out) {
  std::string path;
  nlp_fst::FstReadOptions options;
  RETURN_IF_ERROR(PrepareRead(params, dirs, &path, &options));
  nlp_fst::StdFst* fst = nullptr;
  std::ifstream in(path, std::ios::in | std::ios::binary);
  // The counts in the file are checked before Read, which would allocate for them. Both work on
  // the same stream, so the check has to leave it where Read can start.
  if (in && speech::internal::FstCountsFit(in)) fst = nlp_fst::StdFst::Read(in, options);
  return FinishRead(path, fst, out);
}

Res LoadStdMMapFst(const Params& params, const Dirs& dirs,
                   nlp_fst::StdMMapFst** out) {
  std::string path;
  nlp_fst::FstReadOptions options;
  RETURN_IF_ERROR(PrepareRead(params, dirs, &path, &options));
  nlp_fst::StdMMapFst* fst = nullptr;
  // Read takes the path and not a stream, so the options go unused and read_mode has no effect
  // here. The shared_ptr takes over the returned Impl.
  if (nlp_fst::StdMMapFst::Impl* impl = nlp_fst::StdMMapFst::Read(path)) {
    fst = new nlp_fst::StdMMapFst(std::shared_ptr<nlp_fst::StdMMapFst::Impl>(impl));
  }
  return FinishRead(path, fst, out);
}

Res LoadStdAdjustNGramFst(const Params& params, const Dirs& dirs,
                          speech::StdLMAdjustFst** out) {
  // The type of out selects F, and with it the arc type of the model that is accepted.
  return LoadAdjustNGramFst(params, dirs, out);
}

Res LoadShortAdjustNGramFst(const Params& params, const Dirs& dirs,
                            speech::ShortLMAdjustFst** out) {
  return LoadAdjustNGramFst(params, dirs, out);
}

Res LoadStdConstFst(const Params& params, const Dirs& dirs,
                    nlp_fst::StdConstFst** out) {
  std::string path;
  nlp_fst::FstReadOptions options;
  RETURN_IF_ERROR(PrepareRead(params, dirs, &path, &options));
  nlp_fst::StdConstFst* fst = nullptr;
  std::ifstream in(path, std::ios::in | std::ios::binary);
  // Same check before reading as in LoadStdFst, but the reader accepts the "const" type alone.
  if (in && speech::internal::FstCountsFit(in)) {
    fst = nlp_fst::StdConstFst::Read(in, options);
  }
  return FinishRead(path, fst, out);
}

// Does not go through FinishRead, which would refuse an FST without a start state.
Res MakeStdEmptyFst(const Params& /*params*/, const Dirs& /*dirs*/,
                    nlp_fst::StdVectorFst** out) {
  *out = new nlp_fst::StdVectorFst;
  return Res();
}

StdFstResourceBuilder::StdFstResourceBuilder()
    : ResourceBuilderBase("StdFst", IndependentFactory<nlp_fst::StdFst>(&LoadStdFst)) {}

StdMMapFstResourceBuilder::StdMMapFstResourceBuilder()
    : ResourceBuilderBase("StdMMapFst",
                          IndependentFactory<nlp_fst::StdMMapFst>(&LoadStdMMapFst)) {}

StdAdjustNGramFstResourceBuilder::StdAdjustNGramFstResourceBuilder()
    : ResourceBuilderBase("StdAdjustNGramFst", IndependentFactory<speech::StdLMAdjustFst>(
                                                   &LoadStdAdjustNGramFst)) {}

ShortAdjustNGramFstResourceBuilder::ShortAdjustNGramFstResourceBuilder()
    : ResourceBuilderBase("ShortAdjustNGramFst", IndependentFactory<speech::ShortLMAdjustFst>(
                                                     &LoadShortAdjustNGramFst)) {}

StdConstFstResourceBuilder::StdConstFstResourceBuilder()
    : ResourceBuilderBase("StdConstFst",
                          IndependentFactory<nlp_fst::StdConstFst>(&LoadStdConstFst)) {}

StdEmptyFstResourceBuilder::StdEmptyFstResourceBuilder()
    : ResourceBuilderBase("StdEmptyFst",
                          IndependentFactory<nlp_fst::StdVectorFst>(&MakeStdEmptyFst)) {}

void StdMMapFstRegisteredResourcePrefetcher::Prefetch(
    const speech::InterruptedCallback* callback) {
  const auto* fst = resource<nlp_fst::StdMMapFst>();
  // Without a resource or an open mapping there is nothing to page in, so the call does nothing.
  if (fst != nullptr && fst->handle().is_open()) fst->handle().Prefetch(callback);
}

}  // namespace vesko
