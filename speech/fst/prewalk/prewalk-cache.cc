/*
 * Refills the buffer through which cached arcs are read, taking no more than the limit from the
 * stream so that later data stays unread.
 */
#include "speech/fst/prewalk/prewalk-cache.h"

#include <algorithm>
#include <cstring>

namespace nlp_fst {

PrewalkBufferedReader::PrewalkBufferedReader(std::istream* strm, int64_t limit)
    : strm_(strm), limit_(std::max<int64_t>(limit, 0)) {}

void PrewalkBufferedReader::Refill() {
  const int32_t valid = end_ - pos_;
  // At most 3 unread bytes remain when Read calls this; they must precede the new ones.
  if (valid > 0 && pos_ > 0) std::memmove(buffer_, buffer_ + pos_, valid);
  pos_ = 0;
  end_ = valid;
  const int64_t wanted =
      std::min<int64_t>(kBufferSize - valid, limit_ - taken_);
  if (wanted > 0) {
    strm_->read(buffer_ + end_, wanted);
    const int64_t got = strm_->gcount();
    if (got > 0) {
      end_ += static_cast<int32_t>(got);
      taken_ += got;
    }
  }
  failed_ = false;
}

}  // namespace nlp_fst
