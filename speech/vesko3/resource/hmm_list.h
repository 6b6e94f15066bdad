// vesko::MMapHmmList: an HMM list laid over a chunk container in place.
//
// The container holds two one-dimensional int32 arrays: "sizes_" (element i
// is the number of states of HMM i) and "states_" (the labels of all HMMs,
// concatenated in HMM order). The sizes must sum to the number of labels.
#ifndef SPEECH_VESKO3_RESOURCE_HMM_LIST_H_
#define SPEECH_VESKO3_RESOURCE_HMM_LIST_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "speech/decoder/interfaces/hmm_list.h"
#include "speech/portable/core/mmap_handle.h"
#include "speech/portable/mirrordata/arrays.h"

namespace vesko {

class MMapHmmList : public speech::HmmList {
 public:
  MMapHmmList() = default;
  ~MMapHmmList() override = default;
  MMapHmmList(const MMapHmmList&) = delete;
  MMapHmmList& operator=(const MMapHmmList&) = delete;

  int32_t NumHmms() const override {
    return static_cast<int32_t>(hmms_.size());
  }
  const speech::HmmEntry& GetHmm(int32_t index) const override {
    return hmms_[index];
  }

  // Lays the list over the container of size bytes at start (16-byte
  // aligned; null is a fatal check failure). Returns false when the
  // container or either array does not read, when a size is negative, or
  // when the sizes do not sum to the number of labels (each logged). Every
  // entry then lies inside "states_", which the buffer must outlive.
  bool Init(const void* start, size_t size);

  // The mapping of the list's own file (empty when the list lies in another
  // file's buffer).
  speech::MMapHandle* mutable_handle() { return &handle_; }
  const speech::MMapHandle& handle() const { return handle_; }

 private:
  speech::MMapHandle handle_;
  mirrordata::Array<int32_t> sizes_;
  mirrordata::Array<int32_t> states_;
  std::vector<speech::HmmEntry> hmms_;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_RESOURCE_HMM_LIST_H_
