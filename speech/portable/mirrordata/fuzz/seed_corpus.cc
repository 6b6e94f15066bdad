/*
 * Builds a handful of small chunk containers with AppendChunk and returns them as name and bytes
 * pairs. Each seed grows in its own string, because AppendChunk counts its padding from the start
 * of that string. The scalar seed is built before the nested one, which embeds its bytes whole.
 */
#include "speech/portable/mirrordata/fuzz/seed_corpus.h"

#include <cstdint>
#include <cstring>

#include "speech/portable/mirrordata/string.h"
#include "speech/portable/mirrordata/writer.h"

namespace mirrordata {
namespace {

template <typename T>
std::string ScalarData(T value) {
  std::string data(sizeof(value), '\0');
  std::memcpy(&data[0], &value, sizeof(value));
  return data;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> SeedContainers() {
  std::vector<std::pair<std::string, std::string>> seeds;
  seeds.emplace_back("empty", "");

  std::string one;
  AppendChunk("a", "xyz", &one);
  seeds.emplace_back("one_chunk", one);

  // An empty name still writes its NUL, so this container is 16 bytes: the NUL, 3 zeros, a zero
  // size field and 8 more zeros.
  std::string nameless;
  AppendChunk("", "", &nameless);
  seeds.emplace_back("empty_name", nameless);

  // The scalar and string chunks a transducer image starts with.
  std::string header;
  AppendChunk("mfv_", ScalarData<int32_t>(1), &header);
  AppendChunk("p_", ScalarData<uint64_t>(0x0000000100000004ull), &header);
  AppendChunk("i_", SerializeString(""), &header);
  AppendChunk("0_", ScalarData<int32_t>(-1), &header);
  AppendChunk("name_0", SerializeString("contacts"), &header);
  AppendChunk("b_", ScalarData<uint8_t>(7), &header);
  seeds.emplace_back("scalars_and_strings", header);

  // A container nested in a chunk of another.
  std::string nested;
  AppendChunk("v_", ScalarData<int32_t>(2), &nested);
  AppendChunk("n_", ScalarData<uint32_t>(1), &nested);
  AppendChunk("name_0", SerializeString("rule"), &nested);
  AppendChunk("f_0", header, &nested);
  seeds.emplace_back("nested", nested);

  // Sizes around the padding boundaries.
  std::string sizes;
  // The padding after the data depends on the size modulo 16: 15 needs 1 byte, 16 needs none and
  // 17 needs 15.
  for (int size : {0, 1, 3, 4, 12, 15, 16, 17, 31, 32, 33}) {
    AppendChunk("c" + std::to_string(size), std::string(size, 'z'), &sizes);
  }
  seeds.emplace_back("padding_sizes", sizes);
  return seeds;
}

}  // namespace mirrordata
