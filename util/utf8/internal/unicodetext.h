// UnicodeText: UTF-8 text that it either owns or merely points at, read as
// code points through a bidirectional iterator. Its content is always
// interchange-valid (Utf8IsInterchangeValid): invalid input is repaired on
// entry and code points that would break it are replaced by a space.
#ifndef UTIL_UTF8_INTERNAL_UNICODETEXT_H_
#define UTIL_UTF8_INTERNAL_UNICODETEXT_H_

#include <cstdint>
#include <iterator>
#include <string>

class UnicodeText {
 public:
  class CharIterator {
   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = char32_t;
    using difference_type = std::ptrdiff_t;
    using pointer = const char32_t*;
    using reference = char32_t;

    CharIterator() = default;

    // Decodes without checks: the text is valid by construction.
    char32_t operator*() const;
    CharIterator& operator++();
    CharIterator operator++(int) {
      CharIterator old = *this;
      ++*this;
      return old;
    }
    CharIterator& operator--();
    CharIterator operator--(int) {
      CharIterator old = *this;
      --*this;
      return old;
    }

    // The first byte of the current code point.
    const char* utf8_data() const { return it_; }

    friend bool operator==(CharIterator a, CharIterator b) { return a.it_ == b.it_; }
    friend bool operator!=(CharIterator a, CharIterator b) { return a.it_ != b.it_; }
    friend bool operator<(CharIterator a, CharIterator b) { return a.it_ < b.it_; }
    friend bool operator<=(CharIterator a, CharIterator b) { return a.it_ <= b.it_; }

   private:
    friend class UnicodeText;
    explicit CharIterator(const char* it) : it_(it) {}
    const char* it_ = nullptr;
  };
  using const_iterator = CharIterator;

  UnicodeText() = default;
  // An owned text is copied; a view stays a view of the same bytes.
  UnicodeText(const UnicodeText& other);
  UnicodeText& operator=(const UnicodeText& other);
  UnicodeText(UnicodeText&& other) noexcept;
  UnicodeText& operator=(UnicodeText&& other) noexcept;
  ~UnicodeText();

  // Points at the bytes when they are interchange-valid (the caller keeps
  // them alive); otherwise copies and repairs them, with a warning logged at
  // most once every 600 seconds in the process.
  UnicodeText& ViewUtf8(const char* bytes, int length);
  // Copies the bytes, repairing them when needed.
  UnicodeText& CopyUtf8(const char* bytes, int length);

  // Appends one code point, or one space when it is a surrogate, above
  // U+10FFFF or not valid for interchange (with a warning).
  UnicodeText& AppendCodePoint(char32_t code_point);

  CharIterator begin() const { return CharIterator(buffer_.data); }
  CharIterator end() const { return CharIterator(buffer_.data + buffer_.size); }

  // The bytes from first up to last; first after last is fatal.
  static std::string SubstringBytes(const CharIterator& first, const CharIterator& last);

  const char* utf8_data() const { return buffer_.data; }
  int utf8_length() const { return buffer_.size; }
  bool empty() const { return buffer_.size == 0; }
  // False while the text points at bytes owned by someone else.
  bool owns_data() const { return buffer_.ours; }
  std::string ToUTF8String() const { return std::string(buffer_.data, buffer_.size); }
  void clear() { buffer_.Resize(0); }

  // Exposed for tests: the clock (seconds) of the rate-limited warning, and
  // a reset of its state. Returns the previous clock.
  using ClockFunction = double (*)();
  static ClockFunction SetWarningClockForTesting(ClockFunction clock);
  static void ResetWarningLimitForTesting();

 private:
  class Buffer {
   public:
    Buffer() = default;
    ~Buffer();
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    void Reserve(int n);
    void Resize(int n);
    void CopyFrom(const char* bytes, int n);
    void AppendBytes(const char* bytes, int n);
    void PointTo(const char* bytes, int n);
    void Swap(Buffer& other) noexcept;

    char* data = nullptr;
    int size = 0;
    int capacity = 0;
    bool ours = true;
  };

  // Repairs the buffer in place: each rejected character or stray byte
  // becomes one space.
  void RepairToInterchangeValid();

  Buffer buffer_;
};

#endif  // UTIL_UTF8_INTERNAL_UNICODETEXT_H_
