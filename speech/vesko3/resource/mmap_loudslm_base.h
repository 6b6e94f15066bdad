// vesko::MMapLoudsLmBase: the resource type of the LOUDS n-gram language
// models ("MMapLoudsLm16", "MMapLoudsLm32", "MMapQLoudsLm16"). Consumers see
// the model only as its adjusted FST: a standard-arc FST with explicit
// sentence-start and sentence-end labels, read in place from the mapped file.
#ifndef SPEECH_VESKO3_RESOURCE_MMAP_LOUDSLM_BASE_H_
#define SPEECH_VESKO3_RESOURCE_MMAP_LOUDSLM_BASE_H_

#include "speech/portable/core/mmap_handle.h"
#include "speech/portable/fst/nlp_fst.h"

namespace vesko {

class MMapLoudsLmBase {
 public:
  MMapLoudsLmBase() = default;
  MMapLoudsLmBase(const MMapLoudsLmBase&) = delete;
  MMapLoudsLmBase& operator=(const MMapLoudsLmBase&) = delete;
  // Deletes the adjusted FST first (it reads the mapping), then closes the
  // mapping. Defined here, so that users of the type (the rescoring LM
  // factory) need not link the model builders.
  virtual ~MMapLoudsLmBase() {
    delete adjusted_fst_;
    adjusted_fst_ = nullptr;
    handle_.Close();
  }

  // The adjusted FST; null until a model was loaded. It lives as long as
  // this object and is read-only, so any number of threads may use it (each
  // with its own iterators and matchers).
  const nlp_fst::StdFst* GetAdjustedFst() const { return adjusted_fst_; }

  // The mapped file (for prefetching).
  const speech::MMapHandle& handle() const { return handle_; }

 protected:
  speech::MMapHandle handle_;
  nlp_fst::StdFst* adjusted_fst_ = nullptr;  // owned
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_RESOURCE_MMAP_LOUDSLM_BASE_H_
