// brix::CircularBuffer: a fixed-capacity ring of values.
//
// Elements are kept oldest first; element k counted from the front lies at
// slot (front + k) modulo the capacity. Appending to a full ring overwrites
// the front element, so the ring always holds the newest `capacity` values.
// Not thread-safe.
#ifndef UTIL_BRIX_CIRCULARBUFFER_H_
#define UTIL_BRIX_CIRCULARBUFFER_H_

#include <utility>
#include <vector>

#include "base/logging.h"

namespace brix {

template <typename T>
class CircularBuffer {
 public:
  // A ring that can hold no element; use a sized one before appending.
  CircularBuffer() = default;
  explicit CircularBuffer(int capacity) : capacity_(capacity) {
    CHECK_GE(capacity_, 0);
    slots_.resize(capacity_);
  }

  int capacity() const { return capacity_; }
  int size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool full() const { return size_ == capacity_; }

  // Appends value; on a full ring the front element is overwritten and the
  // front moves to the next element.
  void push_back(T value) {
    CHECK_GT(capacity_, 0);
    if (size_ == capacity_) {
      slots_[front_] = std::move(value);
      front_ = Advance(front_);
      return;
    }
    slots_[Slot(size_)] = std::move(value);
    ++size_;
  }

  // Moves the front element out; the ring must not be empty.
  T pop_front() {
    CHECK_GT(size_, 0);
    T value = std::move(slots_[front_]);
    slots_[front_] = T();
    front_ = Advance(front_);
    --size_;
    return value;
  }

  // Element k counted from the front (0 is the oldest).
  T& operator[](int k) { return slots_[CheckedSlot(k)]; }
  const T& operator[](int k) const { return slots_[CheckedSlot(k)]; }
  T& front() { return (*this)[0]; }
  const T& front() const { return (*this)[0]; }
  T& back() { return (*this)[size_ - 1]; }
  const T& back() const { return (*this)[size_ - 1]; }

  // Releases every element; the capacity stays.
  void clear() {
    for (T& slot : slots_) slot = T();
    front_ = 0;
    size_ = 0;
  }

 private:
  // The slot after absolute, wrapping to 0 at the capacity.
  int Advance(int absolute) const {
    CHECK_LT(absolute, capacity_);
    ++absolute;
    return absolute == capacity_ ? 0 : absolute;
  }
  int Slot(int k) const { return (front_ + k) % capacity_; }
  int CheckedSlot(int k) const {
    CHECK(k >= 0 && k < size_) << "index " << k << " of " << size_;
    return Slot(k);
  }

  int capacity_ = 0;
  int front_ = 0;
  int size_ = 0;
  std::vector<T> slots_;
};

}  // namespace brix

#endif  // UTIL_BRIX_CIRCULARBUFFER_H_
