// An action frame manager over one memory-mapped FST-set file: its cache
// holds one action per FST of the file, named by the FST's name, whose
// grammar is the mapped FST itself, or a sorted copy in memory when its arcs
// are not sorted by input label. Frames are built as with the base manager;
// configs whose export name is in the file read no FAR and take the file's
// action as it is (its action and export name the FST's name).
//
// Frames built from this manager point into its mapping and must be
// destroyed before it.
#ifndef SPEECH_GRAMMAR_ZUMBREL_MMAP_ACTION_FRAME_H_
#define SPEECH_GRAMMAR_ZUMBREL_MMAP_ACTION_FRAME_H_

#include <memory>
#include <string>
#include <vector>

#include "speech/grammar/zumbrel/action_frame.h"
#include "speech/portable/core/mmap_handle.h"

namespace speech {
namespace zumbrel {

class MMapActionFrameManager : public ActionFrameManager {
 public:
  explicit MMapActionFrameManager(const std::string& file_name);
  ~MMapActionFrameManager() override;

  // Maps the file and caches its actions; FILE_READ_ERROR when the file
  // cannot be loaded or an FST is broken. Called once, before the manager is shared.
  Status Init();

  int num_fsts() const { return static_cast<int>(fsts_.size()); }
  const std::vector<std::string>& names() const { return names_; }
  // The frame Init filled, one entry per distinct name.
  const ActionFrame* internal_frame() const { return internal_frame_.get(); }

 private:
  const std::string file_name_;
  MMapHandle handle_;
  std::vector<std::unique_ptr<nlp_fst::Fst<nlp_fst::StdArc>>> fsts_;
  std::vector<std::string> names_;
  std::unique_ptr<ActionFrame> internal_frame_;
};

}  // namespace zumbrel
}  // namespace speech

#endif  // SPEECH_GRAMMAR_ZUMBREL_MMAP_ACTION_FRAME_H_
