/*
 * Init resolves the transform by name through the resource manager and keeps a plain pointer to
 * it; ProcessData then turns each input frame into one new frame with a channel per regression
 * class. All checks on the transform's shape happen in Init and all checks on a frame's size
 * happen before any output is made, so a refused frame leaves the queue untouched. Init must
 * succeed before the first frame, or ProcessData aborts.
 */
#include "speech/vesko3/frontend/lintrans_stream.h"

#include <memory>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "base/logging.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/core/registry.h"

namespace vesko {

Res LintransStream::Init(const Params& params) {
  // Cleared first, so that a failed second Init leaves the stream uninitialised rather than still
  // using the previous transform.
  lintrans_ = nullptr;
  if (!params.HasExtension(LintransStreamParams::id)) {
    LOG(ERROR) << name() << ": Lintrans requires LintransStreamParams.";
    return Res(INITIALIZATION_ERROR);
  }
  const LintransStreamParams& p = params.GetExtension(LintransStreamParams::id);
  if (!p.has_lintrans_model()) {
    LOG(ERROR) << name() << ": Lintrans requires valid model resource.";
    return Res(INITIALIZATION_ERROR);
  }
  const ResourceManager* manager = GetResourceManager();
  CHECK(manager != nullptr) << "'rm' Must be non NULL";
  const MMapLintrans<float>* lintrans = nullptr;
  RETURN_IF_ERROR(manager->GetResource(p.lintrans_model(), &lintrans));
  for (int rc = 0; rc < lintrans->NumRegressionClasses(); ++rc) {
    if (lintrans->Rows(rc) != lintrans->ProjectDim()) {
      return Res(INITIALIZATION_ERROR,
                 absl::StrCat(name(), ": Class ", rc, " of transform ",
                              p.lintrans_model(), " has ", lintrans->Rows(rc),
                              " rows instead of project_dim ",
                              lintrans->ProjectDim(), "."));
    }
  }
  // Set only after every class has passed the row check.
  lintrans_ = lintrans;
  return Res();
}

Res LintransStream::ProcessData(InputPtr input, OutputQueue* queue) {
  CHECK(lintrans_ != nullptr) << "Stream '" << name() << "' is not initialised.";
  // A frame without channels counts as zero values and so meets the ordinary column check below.
  // The vector is static because x is a reference to it.
  static const std::vector<float> kNoValues;
  const std::vector<float>& x =
      input->channels.empty() ? kNoValues : input->channels[0];
  const int classes = lintrans_->NumRegressionClasses();
  // Every class must accept the same x. With no classes there is nothing to compare, and a frame
  // of any size passes.
  for (int rc = 0; rc < classes; ++rc) {
    if (x.size() != static_cast<size_t>(lintrans_->Cols(rc))) {
      return Res(STREAM_INVALID_FRAME_DIMENSION,
                 absl::StrCat(name(), ": Frame of ", x.size(),
                              " values for class ", rc, " of ",
                              lintrans_->Cols(rc), " columns."));
    }
  }
  auto frame = std::make_shared<Frame>();
  frame->index = input->index;
  frame->timestamp = input->timestamp;
  // Both sizes are set before Resize, since the loop below indexes channel_scalars and channels
  // straight after it.
  frame->num_channels = classes;
  frame->dimension = lintrans_->ProjectDim();
  frame->Resize();
  for (int rc = 0; rc < classes; ++rc) {
    frame->channel_scalars[rc] = lintrans_->LintransLogDeterminant(rc);
    lintrans_->Transform(rc, x, &frame->channels[rc]);
  }
  queue->push_back(std::move(frame));
  return Res();
}

REGISTER_CLASS(LintransStream);

}  // namespace vesko
