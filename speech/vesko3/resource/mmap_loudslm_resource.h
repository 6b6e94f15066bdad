// The LOUDS n-gram language models: an OpenFst NGramFst image inside a
// memory-mapped chunk container, wrapped in an LM-adjust FST whose options
// come from the same file. Chunks:
//
//   "mllv_"  int32 version, 2 or 3
//   "os_"    int64 start label        "of_"  int64 final label
//   "oc_"    uint8 closure (0 or 1)   "oo_"  uint8 optional start (0 or 1)
//   "sw_"    float weight scale (version 3 only; version 2 uses 1.0)
//   "d_"     byte array: the n-gram image that NGramFst writes after its
//            header, for the variant's arc type
//
// The image is used in place. Resource classes, one per stored arc type:
// "MMapLoudsLm32" (standard arcs), "MMapLoudsLm16" (16-bit labels, float
// weights) and "MMapQLoudsLm16" (16-bit labels, int16 costs scaled by the
// weight scale); each stores a const vesko::MMapLoudsLmBase and has a
// prefetcher that pages the file in.
#ifndef SPEECH_VESKO3_RESOURCE_MMAP_LOUDSLM_RESOURCE_H_
#define SPEECH_VESKO3_RESOURCE_MMAP_LOUDSLM_RESOURCE_H_

#include <string>

#include "speech/fst/lmutil/lmadjust-fst.h"
#include "speech/portable/fst/nlp_fst.h"
#include "speech/vesko3/resource/mmap_loudslm_base.h"
#include "speech/vesko3/resource/resource_builder.h"

namespace vesko {

// A LOUDS model whose image holds arcs of type A.
template <class A>
class MMapLoudsLm : public MMapLoudsLmBase {
 public:
  using Model = nlp_fst::NGramFst<A>;
  using Adjusted = speech::LMAdjustFst<nlp_fst::StdArc, Model>;

  // Maps filename and builds the adjusted FST over its image. Every failure
  // is INITIALIZATION_ERROR and leaves the object as it was: a file that
  // cannot be mapped, a bad chunk directory, a missing or bad version, a
  // missing required chunk, start or final label -1, closure or optional
  // start other than 0 and 1, an image shorter than its counts ask for,
  // with bitmaps NGramFst cannot walk or rejected by NGramFst, or a model
  // whose back-off chain cannot be walked.
  Res Init(const std::string& filename);
};

using MMapLoudsLm32 = MMapLoudsLm<nlp_fst::StdArc>;
using MMapLoudsLm16 = MMapLoudsLm<speech::ShortArc>;
using MMapQLoudsLm16 = MMapLoudsLm<speech::ShortQuantizedArc>;

// Resolves the file of params' MMapLoudsLmParams on dirs and loads it.
template <class A>
Res CreateMMapLoudsLm(const Params& params, const Dirs& dirs, MMapLoudsLm<A>** out);

// Pages the model file of an LM resource in, one byte per page.
void PrefetchLoudsLm(const MMapLoudsLmBase* lm, const speech::InterruptedCallback* callback);

// One builder and one prefetcher per variant, named after its resource
// class.
class MMapLoudsLm16ResourceBuilder
    : public ResourceBuilderBase<MMapLoudsLm16, const MMapLoudsLmBase> {
 public:
  MMapLoudsLm16ResourceBuilder();
};

class MMapLoudsLm16RegisteredResourcePrefetcher : public RegisteredResourcePrefetcher {
 public:
  void Prefetch(const speech::InterruptedCallback* callback) override {
    PrefetchLoudsLm(resource<MMapLoudsLm16>(), callback);
  }
};

class MMapLoudsLm32ResourceBuilder
    : public ResourceBuilderBase<MMapLoudsLm32, const MMapLoudsLmBase> {
 public:
  MMapLoudsLm32ResourceBuilder();
};

class MMapLoudsLm32RegisteredResourcePrefetcher : public RegisteredResourcePrefetcher {
 public:
  void Prefetch(const speech::InterruptedCallback* callback) override {
    PrefetchLoudsLm(resource<MMapLoudsLm32>(), callback);
  }
};

class MMapQLoudsLm16ResourceBuilder
    : public ResourceBuilderBase<MMapQLoudsLm16, const MMapLoudsLmBase> {
 public:
  MMapQLoudsLm16ResourceBuilder();
};

class MMapQLoudsLm16RegisteredResourcePrefetcher : public RegisteredResourcePrefetcher {
 public:
  void Prefetch(const speech::InterruptedCallback* callback) override {
    PrefetchLoudsLm(resource<MMapQLoudsLm16>(), callback);
  }
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_RESOURCE_MMAP_LOUDSLM_RESOURCE_H_
