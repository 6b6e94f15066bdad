/*
 * Holds the parts of LOUDS model loading that do not depend on the arc type, so the templates can
 * share them. The params give a path, the file there is mapped, and its chunks become the adjust
 * options plus a pointer to the n-gram image. The image's three counts are then read and bounded
 * before the template computes sizes from them. The image pointer refers into the mapping, so the
 * handle in LoudsLmFile must outlive its use.
 */
#include <cstring>
#include <string>

#include "speech/portable/core/path.h"
#include "speech/portable/mirrordata/arrays.h"
#include "speech/portable/mirrordata/data_map.h"
#include "speech/vesko3/resource/mmap_loudslm_params.pb.h"
#include "speech/vesko3/resource/mmap_loudslm_resource-inl.h"

namespace vesko {

void PrefetchLoudsLm(const MMapLoudsLmBase* lm, const speech::InterruptedCallback* callback) {
  // Init swaps the mapping in as its last step, so the handle is not open until a model has loaded
  // and there is nothing to page in before that.
  if (lm != nullptr && lm->handle().is_open()) lm->handle().Prefetch(callback);
}

namespace loudslm_internal {

// The version named in error messages; version 2 is accepted as well.
constexpr int32_t kVersion = 3;

Res InitError(const std::string& what, const std::string& f) {
  return Res(INITIALIZATION_ERROR, "MMapLoudsLm::Init: " + what + " in '" + f + "'");
}

Res ReadLoudsLmFile(const std::string& f, LoudsLmFile* file) {
  const Res opened = file->handle.Open(f);
  if (opened.IsError()) {
    // The mapping's status code is replaced by INITIALIZATION_ERROR and only its text is kept.
    return Res(INITIALIZATION_ERROR,
               "Can't open file: '" + f + "': " + opened.Message());
  }
  DataMap data;
  if (!data.Init(file->handle.data(), file->handle.size())) {
    return Res(INITIALIZATION_ERROR, "data.Init failed on: '" + f + "'");
  }
  const std::string bad_version = "MMapLoudsLm::Init: bad version.  Expected: " +
                                  std::to_string(kVersion) + " but got ";
  const int32_t* version = nullptr;
  if (!DataMapReadScalar32(data, "mllv_", &version)) {
    return Res(INITIALIZATION_ERROR, bad_version + "no version");
  }
  if (*version != 2 && *version != 3) {
    return Res(INITIALIZATION_ERROR, bad_version + std::to_string(*version));
  }
  const int64_t* start_label = nullptr;
  const int64_t* final_label = nullptr;
  const uint8_t* closure = nullptr;
  const uint8_t* optional_start = nullptr;
  const float* weight_scale = nullptr;
  mirrordata::Array<uint8_t> image;
  // "sw_" is looked up for version 3 only; for version 2 weight_scale stays null and the scale
  // becomes 1.0 below.
  if (!DataMapReadScalar64(data, "os_", &start_label) ||
      !DataMapReadScalar64(data, "of_", &final_label) ||
      !DataMapReadScalar(data, "oc_", &closure) ||
      !DataMapReadScalar(data, "oo_", &optional_start) ||
      (*version == 3 && !DataMapReadScalar32(data, "sw_", &weight_scale)) ||
      !DataMapReadArray(data, "d_", &image)) {
    return Res(INITIALIZATION_ERROR, "Error extracting data from '" + f + "'");
  }
  if (*start_label == nlp_fst::kNoLabel || *final_label == nlp_fst::kNoLabel) {
    return InitError("start and final labels must be set", f);
  }
  if (*closure > 1 || *optional_start > 1) {
    return InitError("closure and optional start must be 0 or 1", f);
  }
  speech::LMAdjustFstOptions& options = file->options;
  options.start_label = *start_label;
  options.final_label = *final_label;
  options.closure = *closure == 1;
  options.optional_start = *optional_start == 1;
  options.weight_scale = weight_scale != nullptr ? *weight_scale : 1.0f;
  // No chunk supplies these options, so they are the same for every model.
  options.bypass_label = nlp_fst::kNoLabel;
  options.bypass_probability = 0.0f;
  options.keep_symbols = false;
  file->image = reinterpret_cast<const char*>(image.data());
  file->image_size = static_cast<uint64_t>(image.size());
  return Res();
}

bool ImageCounts(const LoudsLmFile& file, uint64_t counts[3]) {
  if (file.image_size < 3 * sizeof(uint64_t)) return false;
  std::memcpy(counts, file.image, 3 * sizeof(uint64_t));
  for (int i = 0; i < 3; ++i) {
    // Without this bound a huge count could make the 64-bit storage sum wrap round to a small
    // number and pass the caller's size test. A 1000-byte image with a count of 1001 is refused
    // here.
    if (counts[i] > file.image_size) return false;
  }
  return true;
}

Res ResolveLoudsLmFile(const Params& params, const Dirs& dirs, std::string* path) {
  // GetExtension gives the default message when the extension is absent, so that case also reaches
  // the filename check.
  const MMapLoudsLmParams& p = params.GetExtension(MMapLoudsLmParams::id);
  if (p.filename().empty()) {
    return Res(INITIALIZATION_ERROR, "Invalid MMapLoudsLmParams: must specify filename");
  }
  return FindFileOnPath(p.filename(), dirs, path);
}

}  // namespace loudslm_internal
}  // namespace vesko
