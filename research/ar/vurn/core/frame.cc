/*
 * Numbers notes from one process-wide atomic counter, so ids stay distinct across channels and
 * threads, and stores a note's text.
 */
#include "research/ar/vurn/core/frame.h"

#include <atomic>

namespace vurn {
namespace {

std::atomic<int64_t> g_next_note_id{1};

}  // namespace

Note::Note(int64_t frame_id)
    : id_(g_next_note_id.fetch_add(1, std::memory_order_relaxed)),
      frame_id_(frame_id) {}

void Note::SetText(const std::string& text) {
  data_.SetShared(Data::default_name, std::make_shared<std::string>(text));
}

}  // namespace vurn
