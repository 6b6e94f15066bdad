#include "speech/grammar/zumbrel/mmap_action_frame.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/logging.h"
#include "speech/common/error_codes.h"
#include "speech/grammar/zumbrel/grammar_compose.h"
#include "speech/portable/fst/fst_image_check.h"
#include "speech/vesko3/fst/mmap_fst.h"

namespace speech {
namespace zumbrel {

MMapActionFrameManager::MMapActionFrameManager(const std::string& file_name)
    : file_name_(file_name) {}

MMapActionFrameManager::~MMapActionFrameManager() {
  // Frames, then the FSTs, then the mapping they point into.
  internal_frame_.reset();
  fsts_.clear();
  names_.clear();
  handle_.Close();
}

Status MMapActionFrameManager::Init() {
  fsts_.clear();
  names_.clear();
  Status status =
      nlp_fst::StdWeightlessUint8MMapFst::Read(file_name_, &handle_, &fsts_, &names_);
  if (!status.ok()) {
    fsts_.clear();
    names_.clear();
    LOG(ERROR) << "Failed to load mmap from file: " << file_name_;
    return status;
  }
  // The tagger's composition trusts the properties each FST's header
  // claims (the reader has already refused arcs and starts to states an
  // image does not have): a file whose claims contradict its arcs is
  // refused.
  for (size_t i = 0; i < fsts_.size(); ++i) {
    if (!speech::internal::PropertyClaimsHold(*fsts_[i])) {
      fsts_.clear();
      names_.clear();
      handle_.Close();
      LOG(ERROR) << "Failed to load mmap from file: " << file_name_;
      return Status(vesko::FILE_READ_ERROR, "Inconsistent properties of fst " +
                                                std::to_string(i) + " in '" + file_name_ + "'");
    }
  }
  // The composition looks a rule's arcs up by input label with a sorted
  // matcher, so a rule whose arcs are not sorted so would match no text.
  // Such a rule is sorted into a copy in memory; sorted ones (what the
  // writers produce) stay in the mapping, which is read-only.
  for (size_t i = 0; i < fsts_.size(); ++i) {
    if (fsts_[i]->Properties(nlp_fst::kILabelSorted, /*test=*/true)) continue;
    auto sorted = std::make_unique<nlp_fst::StdVectorFst>(*fsts_[i]);
    nlp_fst::ArcSort(sorted.get(), nlp_fst::StdILabelCompare());
    LOG(WARNING) << "Action " << names_[i] << " of the frame file " << file_name_
                 << ": its arcs are not sorted by input label; it is used as a sorted copy in "
                    "memory ("
                 << sorted->NumStates() << " states)";
    fsts_[i] = std::move(sorted);
  }
  internal_frame_ = std::make_unique<ActionFrame>();
  // Nothing else sees the manager yet; the lock only satisfies the cache's
  // contract.
  MutexLock lock(&mutex_);
  for (size_t i = 0; i < fsts_.size(); ++i) {
    ActionConfig config;
    config.set_action_name(names_[i]);
    config.set_export_name(names_[i]);
    const nlp_fst::StdFst* fst = fsts_[i].get();
    const std::string why = WhyNoTextMatches(*fst, /*edited=*/false);
    if (!why.empty()) {
      LOG(WARNING) << "Action " << names_[i] << " of the frame file " << file_name_
                   << " can never match a text: " << why;
    }
    RETURN_IF_ERROR(AddSharedAction(
        names_[i], [fst, &config]() { return new Action(fst, config); }, internal_frame_.get()));
  }
  return Status::OK();
}

}  // namespace zumbrel
}  // namespace speech
