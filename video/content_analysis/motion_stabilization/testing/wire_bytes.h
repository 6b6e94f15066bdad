// Wire bytes written by hand in tests: "88 01 05" <-> bytes.
#ifndef VIDEO_CONTENT_ANALYSIS_MOTION_STABILIZATION_TESTING_WIRE_BYTES_H_
#define VIDEO_CONTENT_ANALYSIS_MOTION_STABILIZATION_TESTING_WIRE_BYTES_H_

#include <cstdio>
#include <cstdlib>
#include <string>

namespace video {
namespace stabilization {
namespace testing {

// Bytes from hex pairs separated by blanks.
inline std::string Bytes(const char* hex) {
  std::string out;
  const char* p = hex;
  while (*p != '\0') {
    if (*p == ' ') {
      ++p;
      continue;
    }
    char pair[3] = {p[0], p[1], '\0'};
    out.push_back(static_cast<char>(std::strtoul(pair, nullptr, 16)));
    p += 2;
  }
  return out;
}

// Hex pairs separated by blanks.
inline std::string Hex(const std::string& bytes) {
  std::string out;
  char buf[4];
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof(buf), out.empty() ? "%02x" : " %02x", c);
    out += buf;
  }
  return out;
}

}  // namespace testing
}  // namespace stabilization
}  // namespace video

#endif  // VIDEO_CONTENT_ANALYSIS_MOTION_STABILIZATION_TESTING_WIRE_BYTES_H_
