// The "FloatLintrans" resource: a linear transform built from a file of its
// own, and its prefetcher.
#ifndef SPEECH_VESKO3_RESOURCE_LINTRANS_RESOURCE_H_
#define SPEECH_VESKO3_RESOURCE_LINTRANS_RESOURCE_H_

#include "speech/vesko3/resource/lintrans.h"
#include "speech/vesko3/resource/resource_builder.h"

namespace vesko {

// Reads LintransParams, maps the file it names (resolved against dirs) and
// reads a new transform from it.
Res LoadFloatLintrans(const Params& params, const Dirs& dirs,
                      MMapLintrans<float>** out);

class FloatLintransResourceBuilder
    : public ResourceBuilderBase<MMapLintrans<float>,
                                 const MMapLintrans<float>> {
 public:
  FloatLintransResourceBuilder();
};

// Pages in the file of a "FloatLintrans" resource on the prefetch thread.
class FloatLintransRegisteredResourcePrefetcher
    : public RegisteredResourcePrefetcher {
 public:
  void Prefetch(const speech::InterruptedCallback* callback) override;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_RESOURCE_LINTRANS_RESOURCE_H_
