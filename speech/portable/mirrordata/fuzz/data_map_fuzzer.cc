// Feeds arbitrary bytes to the chunk container's index, its typed chunk
// readers, and the parsers of the file formats built on it (HMM lists,
// linear transforms, the three acoustic-model types). The input is copied into an allocation of exactly its size, so
// AddressSanitizer reports any read past it; every chunk the index offers
// must lie inside the input, and no reader may crash or abort on it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "speech/portable/core/aligned_alloc.h"
#include "speech/portable/mirrordata/data_map.h"
#include "speech/portable/mirrordata/arrays.h"
#include "speech/portable/mirrordata/string.h"
#include "speech/vesko3/acoustic_model/hybrid_integer_acoustic_model.h"
#include "speech/vesko3/acoustic_model/integer_acoustic_model.h"
#include "speech/vesko3/acoustic_model/mmap_acoustic_model.h"
#include "speech/vesko3/resource/hmm_list.h"
#include "speech/vesko3/resource/lintrans.h"

namespace {

// Nested containers are read to this depth.
constexpr int kMaxDepth = 3;

void Require(bool condition) {
  if (!condition) std::abort();
}

uint32_t Sum(const char* data, size_t size) {
  uint32_t sum = 0;
  for (size_t i = 0; i < size; ++i) sum += static_cast<unsigned char>(data[i]);
  return sum;
}

template <typename T>
uint32_t SumArray(const mirrordata::Array<T>& array, const char* begin,
                  const char* end) {
  const char* first = reinterpret_cast<const char*>(array.data());
  Require(array.size() == 0 ||
          (first >= begin && array.size() * sizeof(T) <=
                                 static_cast<size_t>(end - first)));
  return Sum(first, array.size() * sizeof(T));
}

// The array views over one chunk.
uint32_t ReadArrays(const char* data, int32_t size, const char* begin,
                    const char* end) {
  uint32_t sum = 0;
  mirrordata::Array<int8_t> a8;
  if (a8.Init(data, size)) sum += SumArray(a8, begin, end);
  mirrordata::Array<uint16_t> a16;
  if (a16.Init(data, size)) sum += SumArray(a16, begin, end);
  mirrordata::Array<int32_t> a32;
  if (a32.Init(data, size)) sum += SumArray(a32, begin, end);
  mirrordata::Array2D<float> a2d;
  if (a2d.Init(data, size)) {
    sum += Sum(reinterpret_cast<const char*>(a2d.data()),
               size_t{4} * a2d.rows() * a2d.cols());
  }
  mirrordata::List<mirrordata::Array<int32_t>> list;
  if (list.Init(data, size)) {
    for (const auto& entry : list) sum += SumArray(entry, begin, end);
  }
  mirrordata::List<mirrordata::Array2D<float>> matrices;
  if (matrices.Init(data, size)) {
    for (const auto& m : matrices) {
      sum += Sum(reinterpret_cast<const char*>(m.data()),
                 size_t{4} * m.rows() * m.cols());
    }
  }
  return sum;
}

// The bits of a plain value, widened.
template <typename T>
uint32_t Bits(T value) {
  uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof(value) < 4 ? sizeof(value) : 4);
  return bits;
}

// Reads every component a scorer may read.
template <typename Table>
uint32_t ReadTable(const Table& table) {
  uint32_t sum = 0;
  for (int32_t s = 0; s < table.num_states(); ++s) {
    for (int32_t c = 0; c < table.mixsize(s); ++c) {
      sum += Bits(table.Weight(s, c)) + Bits(table.Const(s, c));
      sum += Sum(reinterpret_cast<const char*>(table.Means(s, c)),
                 table.vecdim() * sizeof(*table.Means(s, c)));
      sum += Sum(reinterpret_cast<const char*>(table.Precisions(s, c)),
                 table.vecdim() * sizeof(*table.Precisions(s, c)));
    }
  }
  return sum;
}

// What scoring reads of a loaded model beyond its table: the selection
// pairs and the transform's classes for every state.
template <typename Model>
uint32_t ReadModel(const Model& model) {
  uint32_t sum = ReadTable(model.gauss_model());
  const int32_t states = model.gauss_model().num_states();
  if (model.gauss_selection_model() != nullptr) {
    sum += ReadTable(*model.gauss_selection_model());
    const auto* map = model.gauss_selection_map();
    for (int32_t k = 0; k < map->num_states(); ++k) {
      const auto& entry = map->entry(k);
      for (int32_t i = 0; i + 1 < entry.size(); i += 2) {
        Require(entry[i] >= 0 && entry[i] < states && entry[i + 1] >= 0 &&
                entry[i + 1] < model.gauss_model().mixsize(entry[i]));
      }
    }
  }
  if (model.lintrans() != nullptr) {
    for (int32_t s = 0; s < states; ++s) {
      const int rc = model.lintrans()->RegressionClass(s);
      sum += Bits(model.lintrans()->LintransLogDeterminant(rc));
    }
  }
  return sum;
}

void ParseFormats(const char* buffer, size_t size) {
  vesko::MMapHmmList hmms;
  if (hmms.Init(buffer, size)) {
    for (int32_t i = 0; i < hmms.NumHmms(); ++i) {
      const speech::HmmEntry& hmm = hmms.GetHmm(i);
      Sum(reinterpret_cast<const char*>(hmm.states), 4 * static_cast<size_t>(hmm.num_states));
    }
  }
  vesko::MMapLintrans<float> lintrans;
  if (lintrans.Init(buffer, size)) {
    for (int rc = 0; rc < lintrans.NumRegressionClasses(); ++rc) {
      lintrans.LintransLogDeterminant(rc);
    }
    // Several classes have a map covering the states; a single class needs
    // none and serves any state count the file names, so only the first
    // states are walked.
    if (lintrans.NumRegressionClasses() >= 1) {
      constexpr int kSingleClassWalk = 4096;
      const int walk = lintrans.NumRegressionClasses() == 1
                           ? std::min(lintrans.NumStates(), kSingleClassWalk)
                           : lintrans.NumStates();
      for (int s = 0; s < walk; ++s) {
        Require(lintrans.RegressionClass(s) < lintrans.NumRegressionClasses());
      }
    }
  }
  vesko::MMapAcousticModel<float> float_model;
  if (float_model.InitFromData(buffer, size)) ReadModel(float_model);
  vesko::HybridIntegerAcousticModel hybrid;
  if (hybrid.InitFromData(buffer, size)) ReadModel(hybrid);
  vesko::IntegerAcousticModel integer;
  if (integer.InitFromData(buffer, size)) ReadModel(integer);
}

uint32_t ReadChunks(const DataMap& map, const char* begin, const char* end,
                    int depth) {
  uint32_t sum = 0;
  for (const auto& [name, chunk] : map.chunks()) {
    Require(chunk.size >= 0 && chunk.data >= begin &&
            chunk.size <= end - chunk.data);
    Require(mirrordata::IsAligned(chunk.data, 16));
    const char* data = nullptr;
    int32_t size = -1;
    Require(map.Find(name, &data, &size) && data == chunk.data &&
            size == chunk.size);
    sum += Sum(chunk.data, chunk.size);

    mirrordata::String text;
    if (DataMapReadChunk(map, name, &text)) {
      Require(text.length() >= 0 && text.c_str()[text.length()] == '\0');
      sum += Sum(text.c_str(), text.length());
    }
    const uint8_t* u8 = nullptr;
    if (DataMapReadScalar(map, name, &u8)) sum += *u8;
    const uint16_t* u16 = nullptr;
    if (DataMapReadScalar(map, name, &u16)) sum += *u16;
    const int32_t* i32 = nullptr;
    if (DataMapReadScalar32(map, name, &i32)) sum += *i32;
    const uint64_t* u64 = nullptr;
    if (DataMapReadScalar64(map, name, &u64))
      sum += static_cast<uint32_t>(*u64);

    sum += ReadArrays(chunk.data, chunk.size, begin, end);

    if (depth < kMaxDepth) {
      DataMap inner;
      if (inner.Init(chunk.data, chunk.size)) {
        sum +=
            ReadChunks(inner, chunk.data, chunk.data + chunk.size, depth + 1);
      } else {
        Require(inner.empty());
      }
    }
  }
  return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  char* buffer = static_cast<char*>(AlignedAlloc(16, size == 0 ? 1 : size));
  Require(buffer != nullptr);
  if (size > 0) std::memcpy(buffer, input, size);

  DataMap map;
  if (map.Init(buffer, size)) {
    ReadChunks(map, buffer, buffer + size, 1);
  } else {
    Require(map.empty());
  }

  ParseFormats(buffer, size);

  // The views on their own, over the whole input.
  const int32_t whole =
      static_cast<int32_t>(size > 0x7FFFFFFF ? 0x7FFFFFFF : size);
  mirrordata::String text;
  if (text.Init(buffer, whole)) {
    Require(text.c_str()[text.length()] == '\0');
  }
  mirrordata::Scalar<uint64_t> scalar;
  if (scalar.Init(buffer, whole)) Require(whole == 8);

  AlignedFree(buffer);
  return 0;
}
