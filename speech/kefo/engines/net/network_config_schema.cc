/*
 * Reads, allocates and frees the fields of a configuration structure by walking a table of rows
 * instead of running code written for one structure. ReadStruct takes a count byte and then
 * entries of an id and a payload, finds the row of each id, and has ReadPayload fill the member.
 * Array lengths and matrix shapes come from rules over other fields of the structure, so an entry
 * must follow the fields it needs. After the last entry, absent fields get their default or fail
 * the read. ReleaseFields frees by the same table what a complete or a failed read left behind.
 */
#include "speech/kefo/engines/net/network_config_schema.h"

#include <bitset>
#include <cstring>
#include <new>

#include "speech/kefo/engines/net/network_config_types.h"
#include "speech/micro/data/log.h"

namespace kefo {
KEFO_BUILD_NAMESPACE_BEGIN
namespace schema {

using speech_data::LogErrorAt;

// builds is a bit mask: kBoth (3) passes in either build, while kOlder (2) masked with kFull (1)
// gives 0 and hides the row from the full build.
bool InBuild(const FieldLayout& f) {
  return (f.builds & (kOlderBuild ? kOlder : kFull)) != 0;
}

// A row of the other build is passed over, so its id gives nullptr and ReadStruct reports it as
// unknown. The first matching row wins.
const FieldLayout* StructLayout::Find(uint8_t id) const {
  for (size_t i = 0; i < num_fields; ++i) {
    if (fields[i].id == id && InBuild(fields[i])) return &fields[i];
  }
  return nullptr;
}

namespace {

// Depends on the order of Kind: the scalars come first and kFloat is the last of them. A new
// scalar kind has to go before kFloat, and any other kind after it.
bool IsScalar(Kind kind) { return kind <= Kind::kFloat; }

// Takes the bytes as stored, in the machine's own byte order. The value passes through a local, so
// a short read leaves the member as it was. T must match the member's type.
template <typename T>
bool ReadScalar(InputStream* stream, void* member) {
  T value;
  if (!stream->Read(&value, sizeof(value))) return false;
  std::memcpy(member, &value, sizeof(value));
  return true;
}

// The table keeps defaults as double, which holds every 32-bit integer exactly, so the casts lose
// nothing as long as absent_value lies in the range of the member's type.
void SetAbsent(const FieldLayout& f, DataStruct* s) {
  void* p = f.member(s);
  const double v = f.absent_value;
  switch (f.kind) {
    case Kind::kInt16:
      *static_cast<int16_t*>(p) = static_cast<int16_t>(v);
      break;
    case Kind::kUint16:
      *static_cast<uint16_t*>(p) = static_cast<uint16_t>(v);
      break;
    case Kind::kInt32:
      *static_cast<int32_t*>(p) = static_cast<int32_t>(v);
      break;
    case Kind::kUint32:
      *static_cast<uint32_t*>(p) = static_cast<uint32_t>(v);
      break;
    case Kind::kUint8:
      *static_cast<uint8_t*>(p) = static_cast<uint8_t>(v);
      break;
    case Kind::kBool:
      *static_cast<bool*>(p) = v != 0;
      break;
    case Kind::kFloat:
      *static_cast<float*>(p) = static_cast<float>(v);
      break;
    default:
      break;
  }
}

// The element count of an array field now; a negative count is refused.
bool Count(const FieldLayout& f, const DataStruct* s, uint64_t* n) {
  // The rule is signed because it works on signed values from the file. Cast unchecked, a
  // layers_size of -1 would become 2^64 - 1 elements.
  const int64_t count = f.count(s);
  if (count < 0) {
    LogError("%s has a negative size: %lld", f.name, static_cast<long long>(count));
    return false;
  }
  *n = static_cast<uint64_t>(count);
  return true;
}

// Reads the payload of f. A repeated scalar overwrites the earlier value;
// any other repeated field fails, so that nothing is read twice or leaked.
bool ReadPayload(const FieldLayout& f, DataStruct* s, InputStream* stream,
                 bool repeated, uint64_t* count) {
  // p is the address of the member itself, so for arrays and matrices it points to a pointer.
  void* p = f.member(s);
  uint64_t& n = *count;
  switch (f.kind) {
    case Kind::kInt16:
      return ReadScalar<int16_t>(stream, p);
    case Kind::kUint16:
      return ReadScalar<uint16_t>(stream, p);
    case Kind::kInt32:
      return ReadScalar<int32_t>(stream, p);
    case Kind::kUint32:
      return ReadScalar<uint32_t>(stream, p);
    case Kind::kUint8:
      return ReadScalar<uint8_t>(stream, p);
    case Kind::kFloat:
      return ReadScalar<float>(stream, p);
    // Read as a byte and compared with 0, because a bool object may not hold a stored value such
    // as 2.
    case Kind::kBool: {
      uint8_t byte;
      if (!stream->Read(&byte, 1)) return false;
      *static_cast<bool*>(p) = byte != 0;
      return true;
    }
    case Kind::kArray:
      if (repeated || !Count(f, s, &n)) return false;
      // The last argument is the alignment: stored values begin at a stream offset that is a
      // multiple of 16. An empty array has neither padding nor data.
      return stream->ReadPrimitiveArray(static_cast<void**>(p), n, f.width, 16);
    case Kind::kStructArray:
    case Kind::kStructPointerArray:
      if (repeated || !Count(f, s, &n)) return false;
      return f.read(s, n, stream);
    case Kind::kUnion:
      return !repeated && f.read(s, 0, stream);
    case Kind::kEmbedded:
      return !repeated && static_cast<DataStruct*>(p)->Read(stream);
    case Kind::kMatrixArray: {
      if (repeated || !Count(f, s, &n)) return false;
      if (n == 0) return true;
      // Each stored matrix takes several bytes.
      if (n > stream->BytesLeft() || n > SIZE_MAX / sizeof(KefoMatrix)) {
        LogError("Failed to allocate array");
        return false;
      }
      // The member takes the new array before the elements are read, so if one of them fails,
      // ReleaseFields still finds and frees the whole array.
      KefoMatrix*& matrices = *static_cast<KefoMatrix**>(p);
      matrices = new (std::nothrow) KefoMatrix[static_cast<size_t>(n)];
      if (matrices == nullptr) {
        LogError("Failed to allocate array");
        return false;
      }
      for (uint64_t i = 0; i < n; ++i) {
        if (!matrices[i].ReadAttached(s, f.rows, f.cols, stream)) return false;
      }
      return true;
    }
    case Kind::kMatrix: {
      KefoMatrix*& matrix = *static_cast<KefoMatrix**>(p);
      if (repeated) {
        // A second entry fails the read in either case. The message is added only when the first
        // entry brought values, not when it was a zero byte.
        if (matrix != nullptr && matrix->MatrixValuesInitialized()) {
          LogError("Check failed: nullptr == values_ ");
        }
        return false;
      }
      // A stored matrix begins with its own field count, so a 0 here marks a matrix that is not
      // there. Peek leaves the byte in the stream, hence the read that consumes it.
      if (stream->Peek() == 0) {
        uint8_t none;
        return stream->Read(&none, 1);
      }
      if (matrix == nullptr) {
        matrix = new (std::nothrow) KefoMatrix();
        if (matrix == nullptr) return false;
      }
      return matrix->ReadAttached(s, f.rows, f.cols, stream);
    }
  }
  return false;
}

// Gives the bytes ReadStruct saves and compares for a repeated scalar. The widest is 4, the size
// of its buffer. Other kinds also get 1, so callers test IsScalar first.
size_t ScalarWidth(Kind kind) {
  switch (kind) {
    case Kind::kInt16:
    case Kind::kUint16:
      return 2;
    case Kind::kInt32:
    case Kind::kUint32:
    case Kind::kFloat:
      return 4;
    default:
      return 1;
  }
}

// Tells whether a field already read was sized by id. The inner loop also passes the zeros that
// fill up needs, which match nothing as long as 0 is not used as a field id.
bool NeededByReadField(const StructLayout& layout, uint8_t id,
                       const std::bitset<256>& seen) {
  for (size_t i = 0; i < layout.num_fields; ++i) {
    const FieldLayout& f = layout.fields[i];
    if (!InBuild(f) || !seen[f.id]) continue;
    for (uint8_t need : f.needs) {
      if (need == id) return true;
    }
  }
  return false;
}

}  // namespace

// None of these frees needs an element count, so a size field that changed after the allocation
// does not matter here. The form of delete must match the new in ReadPayload and AllocateField: an
// array for kMatrixArray, a single object for kMatrix.
void ReleaseFields(const StructLayout& layout, DataStruct* s) {
  for (size_t i = 0; i < layout.num_fields; ++i) {
    const FieldLayout& f = layout.fields[i];
    void* p = f.member(s);
    switch (f.kind) {
      case Kind::kArray:
        speech_data::FreeArray(*static_cast<void**>(p));
        *static_cast<void**>(p) = nullptr;
        break;
      case Kind::kMatrixArray:
        delete[] *static_cast<KefoMatrix**>(p);
        *static_cast<KefoMatrix**>(p) = nullptr;
        break;
      case Kind::kMatrix:
        delete *static_cast<KefoMatrix**>(p);
        *static_cast<KefoMatrix**>(p) = nullptr;
        break;
      default:
        break;
    }
  }
}

// The size inputs in s must hold their final values before the call, because the count is computed
// from them here.
bool AllocateField(const StructLayout& layout, DataStruct* s, uint8_t id) {
  const FieldLayout* f = layout.Find(id);
  if (f == nullptr) return false;
  void* p = f->member(s);
  if (f->kind == Kind::kMatrix) {
    KefoMatrix*& matrix = *static_cast<KefoMatrix**>(p);
    delete matrix;
    matrix = new (std::nothrow) KefoMatrix();
    if (matrix == nullptr) {
      LogError("Failed to alloc %s", f->name);
      return false;
    }
    matrix->Attach(s, f->rows, f->cols);
    return true;
  }
  const int64_t count = f->count(s);
  if (f->kind == Kind::kArray) {
    void*& array = *static_cast<void**>(p);
    speech_data::FreeArray(array);
    // Cleared at once, so that a count of 0 or a failure leaves null and not a pointer to freed
    // memory.
    array = nullptr;
    if (count == 0) return true;
    // Dividing the limit by the width avoids a product that could overflow. The allocation comes
    // last in the condition and is reached only with a count that passed both tests.
    if (count < 0 || static_cast<uint64_t>(count) > speech_data::kMaxArrayBytes / f->width ||
        (array = speech_data::AllocateArray(static_cast<size_t>(count) * f->width)) == nullptr) {
      LogError("Failed to alloc %s", f->name);
      return false;
    }
    std::memset(array, 0, static_cast<size_t>(count) * f->width);
    return true;
  }
  if (f->kind == Kind::kMatrixArray) {
    KefoMatrix*& matrices = *static_cast<KefoMatrix**>(p);
    delete[] matrices;
    matrices = nullptr;
    if (count == 0) return true;
    if (count < 0 || static_cast<uint64_t>(count) > SIZE_MAX / sizeof(KefoMatrix) ||
        (matrices = new (std::nothrow) KefoMatrix[static_cast<size_t>(count)]) == nullptr) {
      LogError("Failed to alloc %s", f->name);
      return false;
    }
    for (int64_t i = 0; i < count; ++i) matrices[i].Attach(s, f->rows, f->cols);
    return true;
  }
  return false;
}

// Stops at the first failure and leaves s partly filled. Nested structures log before the one that
// holds them, so messages run from the innermost field outwards.
bool ReadStruct(const StructLayout& layout, DataStruct* s, InputStream* stream) {
  uint8_t field_count;
  if (!stream->Read(&field_count, 1)) {
    LogError("Failed to read field_count for %s", layout.name);
    return false;
  }
  for (size_t i = 0; i < layout.num_fields; ++i) {
    const FieldLayout& f = layout.fields[i];
    // Size rules may look at such a scalar while entries are still being read, before its own
    // entry or without one, so the default has to be there already.
    if (f.absent == Absent::kPreset && InBuild(f)) SetAbsent(f, s);
  }
  std::bitset<256> seen;
  // Element counts the arrays were read with.
  uint64_t counts[256];
  for (unsigned entry = 0; entry < field_count; ++entry) {
    uint8_t id;
    if (!stream->Read(&id, 1)) {
      LogError("Failed to read field_id for %s", layout.name);
      return false;
    }
    const FieldLayout* f = layout.Find(id);
    if (f == nullptr) {
      LogError("Unknown field id %d in %s\n", id, layout.name);
      return false;
    }
    for (uint8_t need : f->needs) {
      if (need == 0) break;
      // Presence in the file counts, not the value: a needed field with a default must still have
      // its entry first.
      if (!seen[need]) {
        LogError("%s has not been set yet, but is a dependency for %s.",
                 layout.Find(need)->name, f->name);
        return false;
      }
    }
    const bool repeated = seen[id];
    // A repeated scalar overwrites the earlier value, except that a size
    // input may not change once an array or matrix was sized by it: the
    // array would no longer match its count.
    unsigned char before[4] = {};
    if (repeated && IsScalar(f->kind)) std::memcpy(before, f->member(s), ScalarWidth(f->kind));
    // The array is not initialized, and kinds without a count never write their slot.
    counts[id] = 0;
    if (!ReadPayload(*f, s, stream, repeated, &counts[id])) {
      // The union names its own failures, except a repeated one.
      if (f->kind != Kind::kUnion || repeated) LogError("Failed to read %s", f->name);
      return false;
    }
    // Repeating the same value passes. With biases read for n_outputs 0, a second n_outputs of 1
    // differs from the saved 0, biases needs it, and the read fails.
    if (repeated && IsScalar(f->kind) &&
        std::memcmp(before, f->member(s), ScalarWidth(f->kind)) != 0 &&
        NeededByReadField(layout, id, seen)) {
      // The old value stays: what was sized by it is freed by it.
      std::memcpy(f->member(s), before, ScalarWidth(f->kind));
      LogError("Failed to read %s", f->name);
      return false;
    }
    seen[id] = true;
  }
  // Absent scalars first: every size rule below sees final values.
  for (size_t i = 0; i < layout.num_fields; ++i) {
    const FieldLayout& f = layout.fields[i];
    if (InBuild(f) && IsScalar(f.kind) && !seen[f.id] &&
        (f.absent == Absent::kValue || f.absent == Absent::kPreset)) {
      SetAbsent(f, s);
    }
  }
  for (size_t i = 0; i < layout.num_fields; ++i) {
    const FieldLayout& f = layout.fields[i];
    if (!InBuild(f)) continue;
    for (uint8_t need : f.needs) {
      if (need == 0) break;
      // The row is used without a null test, so each id in needs must have a row in the running
      // build.
      const FieldLayout* nf = layout.Find(need);
      if (!seen[need] && nf->absent == Absent::kRequired) {
        LogError("%s has not been set yet.", nf->name);
        return false;
      }
    }
    if (seen[f.id]) {
      // A repeated scalar that a size rule uses without needing it
      // (couple_input_forget_gates, version) may not leave an array shorter
      // than its rule now says: its users would read past its end.
      if (f.count != nullptr && f.count(s) > static_cast<int64_t>(counts[f.id])) {
        LogError("%s holds %llu elements, fewer than its size rule now gives",
                 f.name, static_cast<unsigned long long>(counts[f.id]));
        return false;
      }
      continue;
    }
    switch (f.absent) {
      case Absent::kRequired:
        LogError("%s has not been set yet.", f.name);
        return false;
      case Absent::kNotImplemented:
        LogError("Not implemented yet");
        return false;
      case Absent::kEmpty:
        // Leaving out an array is accepted when its rule gives 0 elements; otherwise users would
        // index a null pointer.
        if (f.count(s) != 0) {
          LogError("Check failed: %s ", f.count_check);
          return false;
        }
        break;
      // A matrix object made before the read is dropped, so null tells users that the file had
      // none.
      case Absent::kNone: {
        KefoMatrix*& matrix = *static_cast<KefoMatrix**>(f.member(s));
        delete matrix;
        matrix = nullptr;
        break;
      }
      default:
        break;
    }
  }
  return true;
}

}  // namespace schema
KEFO_BUILD_NAMESPACE_END
}  // namespace kefo
