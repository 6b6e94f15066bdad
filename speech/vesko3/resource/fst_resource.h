// FST resources: each builder reads (or makes) one immutable FST over
// standard arcs, stored as a const nlp_fst::StdFst under the resource name.
//
//   "StdFst"       any type OpenFst's generic reader knows, by the header
//   "StdMMapFst"   a memory-mapped chunk-container FST (prefetchable)
//   "StdAdjustNGramFst"  an "lmadjust" FST over a standard-arc n-gram model
//   "ShortAdjustNGramFst"  the same over an n-gram model of 16-bit labels
//                  and float costs ("short_tropical")
//   "StdConstFst"  a "const" FST, its arrays mapped with read_mode "map"
//   "StdEmptyFst"  a new FST without states; reads nothing
//
// The file-based builders take vesko::FstParams.
#ifndef SPEECH_VESKO3_RESOURCE_FST_RESOURCE_H_
#define SPEECH_VESKO3_RESOURCE_FST_RESOURCE_H_

#include "speech/fst/lmutil/lmadjust-fst.h"
#include "speech/portable/fst/nlp_fst.h"
#include "speech/vesko3/fst/mmap_fst.h"
#include "speech/vesko3/resource/resource_builder.h"

namespace vesko {

using StdFstInterface = const nlp_fst::StdFst;

// The factories. Each returns INITIALIZATION_ERROR for parameters without
// FstParams or without a filename, passes FindFileOnPath's failure on, and
// returns INITIALIZATION_ERROR when no FST (or one without a start state)
// results.
Res LoadStdFst(const Params& params, const Dirs& dirs, nlp_fst::StdFst** out);
Res LoadStdMMapFst(const Params& params, const Dirs& dirs,
                   nlp_fst::StdMMapFst** out);
Res LoadStdAdjustNGramFst(const Params& params, const Dirs& dirs,
                          speech::StdLMAdjustFst** out);
Res LoadShortAdjustNGramFst(const Params& params, const Dirs& dirs,
                            speech::ShortLMAdjustFst** out);
Res LoadStdConstFst(const Params& params, const Dirs& dirs,
                    nlp_fst::StdConstFst** out);
// Ignores params and dirs.
Res MakeStdEmptyFst(const Params& params, const Dirs& dirs,
                    nlp_fst::StdVectorFst** out);

class StdFstResourceBuilder
    : public ResourceBuilderBase<nlp_fst::StdFst, StdFstInterface> {
 public:
  StdFstResourceBuilder();
};

class StdMMapFstResourceBuilder
    : public ResourceBuilderBase<nlp_fst::StdMMapFst, StdFstInterface> {
 public:
  StdMMapFstResourceBuilder();
};

class StdAdjustNGramFstResourceBuilder
    : public ResourceBuilderBase<speech::StdLMAdjustFst, StdFstInterface> {
 public:
  StdAdjustNGramFstResourceBuilder();
};

class ShortAdjustNGramFstResourceBuilder
    : public ResourceBuilderBase<speech::ShortLMAdjustFst, StdFstInterface> {
 public:
  ShortAdjustNGramFstResourceBuilder();
};

class StdConstFstResourceBuilder
    : public ResourceBuilderBase<nlp_fst::StdConstFst, StdFstInterface> {
 public:
  StdConstFstResourceBuilder();
};

class StdEmptyFstResourceBuilder
    : public ResourceBuilderBase<nlp_fst::StdVectorFst, StdFstInterface> {
 public:
  StdEmptyFstResourceBuilder();
};

// Pages a "StdMMapFst" resource's mapping in, one byte per page.
class StdMMapFstRegisteredResourcePrefetcher : public RegisteredResourcePrefetcher {
 public:
  void Prefetch(const speech::InterruptedCallback* callback) override;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_RESOURCE_FST_RESOURCE_H_
