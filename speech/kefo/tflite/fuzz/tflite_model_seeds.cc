// Seeds of the TensorFlow Lite model fuzzer: scrambled byte strings shaped
// like the start of a flatbuffer model, and an empty file.
#include <string>

#include "fuzz/fuzz_support.h"
#include "speech/kefo/tflite/tflite_model.h"

namespace fuzz {

std::vector<Seed> Seeds() {
  // Root offset, then the "TFL3" file identifier, then a few table bytes.
  std::string header("\x1c\x00\x00\x00TFL3\x00\x00\x12\x00\x1c\x00\x04\x00\x08\x00", 18);
  std::string scrambled = header;
  kefo::ApplyModelByteMask(scrambled.data(), scrambled.size());
  return {{"empty", ""}, {"header", scrambled}, {"plain_header", header}};
}

}  // namespace fuzz
