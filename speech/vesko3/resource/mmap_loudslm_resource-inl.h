// The template parts of the LOUDS n-gram LM resources; included by the one
// translation unit of each variant.
#ifndef SPEECH_VESKO3_RESOURCE_MMAP_LOUDSLM_RESOURCE_INL_H_
#define SPEECH_VESKO3_RESOURCE_MMAP_LOUDSLM_RESOURCE_INL_H_

#include <cstdint>
#include <memory>
#include <string>

#include "speech/fst/lmutil/lmadjust-fst-inl.h"
#include "speech/vesko3/resource/mmap_loudslm_resource.h"

namespace vesko {
namespace loudslm_internal {

// A model file mapped and its chunks read: the options of the adjusted FST
// and the n-gram image.
struct LoudsLmFile {
  speech::MMapHandle handle;
  speech::LMAdjustFstOptions options;
  const char* image = nullptr;
  uint64_t image_size = 0;
};

// Maps f and reads its chunks into *file; checks the option values.
Res ReadLoudsLmFile(const std::string& f, LoudsLmFile* file);
// The three counts at the head of the image, each at most the image size;
// false when the image cannot hold them.
bool ImageCounts(const LoudsLmFile& file, uint64_t counts[3]);
// INITIALIZATION_ERROR "MMapLoudsLm::Init: " + what + " in '" + f + "'".
Res InitError(const std::string& what, const std::string& f);
// The resolved path of params' MMapLoudsLmParams file.
Res ResolveLoudsLmFile(const Params& params, const Dirs& dirs, std::string* path);

}  // namespace loudslm_internal

template <class A>
Res MMapLoudsLm<A>::Init(const std::string& filename) {
  loudslm_internal::LoudsLmFile file;
  RETURN_IF_ERROR(loudslm_internal::ReadLoudsLmFile(filename, &file));
  // NGramFst reads its image without a size: the image must hold all that
  // its counts ask for.
  uint64_t counts[3];
  if (!loudslm_internal::ImageCounts(file, counts) ||
      Model::Impl::Storage(counts[0], counts[1], counts[2]) > file.image_size) {
    return loudslm_internal::InitError("the n-gram image is cut short", filename);
  }
  // Nor does it check the bitmaps it walks.
  if (!speech::NGramBitmapsSound(counts[0], counts[1], counts[2],
                                 reinterpret_cast<const uint64_t*>(file.image) + 3)) {
    return loudslm_internal::InitError("the n-gram image is malformed", filename);
  }
  const Model model(file.image, /*owned=*/false);
  if (model.Properties(nlp_fst::kError, false)) {
    return loudslm_internal::InitError("the n-gram image is malformed", filename);
  }
  auto adjusted = std::make_unique<Adjusted>(model, file.options);
  if (adjusted->Start() == nlp_fst::kNoStateId) {
    return loudslm_internal::InitError("the n-gram model cannot be adjusted", filename);
  }
  delete adjusted_fst_;
  adjusted_fst_ = adjusted.release();
  handle_.Swap(&file.handle);  // the previous mapping goes with file
  return Res();
}

template <class A>
Res CreateMMapLoudsLm(const Params& params, const Dirs& dirs, MMapLoudsLm<A>** out) {
  std::string path;
  RETURN_IF_ERROR(loudslm_internal::ResolveLoudsLmFile(params, dirs, &path));
  auto lm = std::make_unique<MMapLoudsLm<A>>();
  RETURN_IF_ERROR(lm->Init(path));
  *out = lm.release();
  return Res();
}

}  // namespace vesko

#endif  // SPEECH_VESKO3_RESOURCE_MMAP_LOUDSLM_RESOURCE_INL_H_
