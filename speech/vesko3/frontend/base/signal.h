// In-band control markers that travel between frames and keep their place.
#ifndef SPEECH_VESKO3_FRONTEND_BASE_SIGNAL_H_
#define SPEECH_VESKO3_FRONTEND_BASE_SIGNAL_H_

#include <cstdint>
#include <ostream>
#include <string>

#include "speech/vesko3/core/object.h"

namespace vesko {

class Signal : public Object {
 public:
  // True when other is a signal of the same class with the same compared
  // fields; false for null.
  virtual bool Equals(const Signal* other) const = 0;
  virtual std::string Name() const = 0;
};

// Writes the signal's Name, honouring the stream's width and fill.
std::ostream& operator<<(std::ostream& os, const Signal& signal);

// Signals compare through Equals (so CHECK_EQ can compare and print them).
inline bool operator==(const Signal& a, const Signal& b) { return a.Equals(&b); }
inline bool operator!=(const Signal& a, const Signal& b) { return !(a == b); }

class UtteranceStartSignal : public Signal {
 public:
  explicit UtteranceStartSignal(int32_t id = -1) : id(id) {}
  bool Equals(const Signal* other) const override;
  std::string Name() const override { return "UtteranceStartSignal"; }
  int32_t id;
};

class UtteranceEndSignal : public Signal {
 public:
  bool Equals(const Signal* other) const override;
  std::string Name() const override { return "UtteranceEndSignal"; }
};

class FlushSignal : public Signal {
 public:
  explicit FlushSignal(bool end_of_segment = false)
      : end_of_segment(end_of_segment) {}
  bool Equals(const Signal* other) const override;
  std::string Name() const override { return "FlushSignal"; }
  bool end_of_segment;
};

// reset_time_ms is not compared.
class AudioResetSignal : public Signal {
 public:
  explicit AudioResetSignal(int64_t reset_time_ms = 0)
      : reset_time_ms(reset_time_ms) {}
  bool Equals(const Signal* other) const override;
  std::string Name() const override { return "AudioResetSignal"; }
  int64_t reset_time_ms;
};

// Stands in for a dropped item; timestamp is that of its first frame.
class EmptyFrameSignal : public Signal {
 public:
  explicit EmptyFrameSignal(int64_t timestamp = 0) : timestamp(timestamp) {}
  bool Equals(const Signal* other) const override;
  std::string Name() const override { return "EmptyFrameSignal"; }
  int64_t timestamp;
};

class ClusterStartSignal : public Signal {
 public:
  bool Equals(const Signal* other) const override;
  std::string Name() const override { return "ClusterStartSignal"; }
};

class ClusterEndSignal : public Signal {
 public:
  bool Equals(const Signal* other) const override;
  std::string Name() const override { return "ClusterEndSignal"; }
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_FRONTEND_BASE_SIGNAL_H_
