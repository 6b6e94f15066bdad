/*
 * Stores UTF-8 text in a buffer that either owns its bytes or borrows the caller's, and keeps it
 * valid for interchange so that iterators can decode without checks. Incoming bytes are tested
 * with the helpers of utf8.h, and a private copy is repaired in place when they fail. The buffer's
 * ours flag decides who frees the storage and whether a write must copy it first. The limit on
 * view warnings is shared by the whole process.
 */
#include "util/utf8/internal/unicodetext.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <utility>

#include "absl/strings/str_cat.h"
#include "base/logging.h"
#include "util/utf8/utf8.h"

namespace {

constexpr double kWarningIntervalSeconds = 600.0;

double MonotonicSeconds() {
  return std::chrono::duration<double>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Process-wide and lock-free: two threads may both log.
std::atomic<UnicodeText::ClockFunction> g_clock{&MonotonicSeconds};
// While this is false the deadline below is ignored, so the first warning does not depend on the
// clock's starting value and a reset only has to clear this flag.
std::atomic<bool> g_warned{false};
std::atomic<double> g_next_warning{0.0};

// A true result also starts a new silent interval, so call it only when about to log. After a
// warning at 1000 s it returns false until the clock reaches 1600.
bool ShouldWarnNotValid() {
  const double now = g_clock.load()();
  if (g_warned.load() && now < g_next_warning.load()) return false;
  g_warned.store(true);
  g_next_warning.store(now + kWarningIntervalSeconds);
  return true;
}

}  // namespace

// The lead byte alone decides how many bytes are read, so the iterator must not be at end(). E2 82
// AC gives 0x2000 | 0x80 | 0x2C = 0x20AC.
char32_t UnicodeText::CharIterator::operator*() const {
  const auto* s = reinterpret_cast<const unsigned char*>(it_);
  const unsigned char lead = s[0];
  if (lead < 0x80) return lead;
  if (lead < 0xE0) return (lead & 0x1F) << 6 | (s[1] & 0x3F);
  if (lead < 0xF0) return (lead & 0x0F) << 12 | (s[1] & 0x3F) << 6 | (s[2] & 0x3F);
  return (lead & 0x07) << 18 | (s[1] & 0x3F) << 12 | (s[2] & 0x3F) << 6 | (s[3] & 0x3F);
}

UnicodeText::CharIterator& UnicodeText::CharIterator::operator++() {
  // Length by the lead byte's upper four bits.
  static constexpr int kLength[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4};
  it_ += kLength[static_cast<unsigned char>(*it_) >> 4];
  return *this;
}

// Skips continuation bytes back to a lead byte. There is no bound at the start of the text, so the
// iterator must not be at begin().
UnicodeText::CharIterator& UnicodeText::CharIterator::operator--() {
  do {
    --it_;
  } while ((static_cast<unsigned char>(*it_) & 0xC0) == 0x80);
  return *this;
}

UnicodeText::Buffer::~Buffer() {
  if (ours) delete[] data;
}

// A view is copied even when its capacity suffices, since its bytes belong to the caller. Growth
// by half plus 20 spares repeated appends a reallocation each: capacity 20 becomes 50.
void UnicodeText::Buffer::Reserve(int n) {
  if (capacity >= n && ours) return;
  const int new_capacity = std::max(capacity * 3 / 2 + 20, n);
  char* new_data = new char[new_capacity];
  if (size > 0) std::memcpy(new_data, data, size);
  if (ours) delete[] data;
  data = new_data;
  capacity = new_capacity;
  ours = true;
}

void UnicodeText::Buffer::Resize(int n) {
  if (n == 0) {
    if (ours) delete[] data;
    data = nullptr;
    size = capacity = 0;
    ours = true;
    return;
  }
  if (capacity < n || !ours) Reserve(n);
  if (n > size) std::memset(data + size, 0, n - size);
  size = n;
  ours = true;
}

void UnicodeText::Buffer::CopyFrom(const char* bytes, int n) {
  Resize(n);
  if (n > 0) std::memmove(data, bytes, n);
}

void UnicodeText::Buffer::AppendBytes(const char* bytes, int n) {
  if (n <= 0) return;
  Reserve(size + n);
  std::memcpy(data + size, bytes, n);
  size += n;
}

// An empty range becomes an owned null buffer, so owns_data() is true for it. The const_cast
// relies on writers calling Reserve or Resize first, which replace borrowed storage.
void UnicodeText::Buffer::PointTo(const char* bytes, int n) {
  if (ours) delete[] data;
  data = n > 0 ? const_cast<char*>(bytes) : nullptr;
  size = capacity = n > 0 ? n : 0;
  ours = n <= 0;
}

void UnicodeText::Buffer::Swap(Buffer& other) noexcept {
  std::swap(data, other.data);
  std::swap(size, other.size);
  std::swap(capacity, other.capacity);
  std::swap(ours, other.ours);
}

UnicodeText::UnicodeText(const UnicodeText& other) { *this = other; }

UnicodeText& UnicodeText::operator=(const UnicodeText& other) {
  if (this == &other) return *this;
  if (other.buffer_.ours) {
    buffer_.CopyFrom(other.buffer_.data, other.buffer_.size);
  } else {
    buffer_.PointTo(other.buffer_.data, other.buffer_.size);
  }
  return *this;
}

UnicodeText::UnicodeText(UnicodeText&& other) noexcept { buffer_.Swap(other.buffer_); }

UnicodeText& UnicodeText::operator=(UnicodeText&& other) noexcept {
  buffer_.Swap(other.buffer_);
  return *this;
}

UnicodeText::~UnicodeText() = default;

UnicodeText& UnicodeText::ViewUtf8(const char* bytes, int length) {
  if (length < 0) length = 0;
  if (Utf8IsInterchangeValid(bytes, length)) {
    buffer_.PointTo(bytes, length);
    return *this;
  }
  // Only the log line is rate-limited; the repair below runs either way.
  if (ShouldWarnNotValid()) LOG(WARNING) << "UTF-8 buffer is not interchange-valid.";
  buffer_.CopyFrom(bytes, length);
  RepairToInterchangeValid();
  return *this;
}

UnicodeText& UnicodeText::CopyUtf8(const char* bytes, int length) {
  buffer_.CopyFrom(bytes, std::max(length, 0));
  if (!Utf8IsInterchangeValid(buffer_.data, buffer_.size)) RepairToInterchangeValid();
  return *this;
}

// Needs an owned buffer, because it overwrites the bytes. Each rejected step reads at least one
// byte and writes one, so write cannot pass read and no allocation is needed.
void UnicodeText::RepairToInterchangeValid() {
  char* const data = buffer_.data;
  const size_t size = buffer_.size;
  size_t read = 0, write = 0;
  while (true) {
    const size_t span = Utf8InterchangeValidSpan(data + read, size - read);
    if (write != read) std::memmove(data + write, data + read, span);
    read += span;
    write += span;
    if (read >= size) break;
    const Utf8Char ch = Utf8DecodeChar(data + read, size - read);
    // A well-formed but forbidden character, such as the surrogate ED A0 80, is skipped whole.
    // Malformed or truncated input advances one byte, so a tail of E2 82 yields two spaces.
    const bool whole = ch.length > 0 &&
                       (ch.code_point != kUnicodeReplacement || ch.length == 3);
    read += whole ? ch.length : 1;
    data[write++] = ' ';
  }
  buffer_.size = static_cast<int>(write);
}

UnicodeText& UnicodeText::AppendCodePoint(char32_t c) {
  if (c < 0xD800 || (c >= 0xE000 && c <= 0x10FFFF)) {
    char bytes[4];
    const int n = Utf8EncodeChar(c, bytes);
    // Control codes and noncharacters pass the range test above but fail here: 0xFFFE encodes as
    // EF BF BE and ends up as a space.
    if (Utf8IsInterchangeValid(bytes, n)) {
      buffer_.AppendBytes(bytes, n);
      return *this;
    }
    LOG(WARNING) << absl::StrCat("Unicode value 0x", absl::Hex(static_cast<uint32_t>(c)),
                                 " is not valid for interchange");
  } else {
    LOG(WARNING) << absl::StrCat("Illegal Unicode value: 0x",
                                 absl::Hex(static_cast<uint32_t>(c)));
  }
  buffer_.AppendBytes(" ", 1);
  return *this;
}

std::string UnicodeText::SubstringBytes(const CharIterator& first, const CharIterator& last) {
  CHECK(first <= last) << " Incompatible iterators";
  return std::string(first.it_, last.it_ - first.it_);
}

UnicodeText::ClockFunction UnicodeText::SetWarningClockForTesting(ClockFunction clock) {
  return g_clock.exchange(clock);
}

void UnicodeText::ResetWarningLimitForTesting() { g_warned.store(false); }
