/*
 * Holds an accumulator's weight table in one memory region, doubles first and int positions
 * directly after, and moves it to and from a stream. The base class only receives pointers into
 * that region, so the region must live as long as the object. Writing emits the counts and flag,
 * optional padding and then the region as it stands. Reading follows the same order and checks the
 * counts against the stream before it maps or loads the payload.
 */
#include "speech/portable/fst/compact/const_accumulator_data.h"

#include <cstdint>
#include <cstring>
#include <utility>

#include "base/logging.h"

namespace speech {
namespace {

// Payload bytes for the counts, in 64 bits so that no count can wrap it.
int64_t PayloadBytes(int64_t num_weights, int64_t num_positions) {
  return num_weights * static_cast<int64_t>(sizeof(double)) +
         num_positions * static_cast<int64_t>(sizeof(int32_t));
}

// Bytes left in the stream after its position, or -1 when it cannot tell.
int64_t RemainingBytes(std::istream& strm) {
  // A stream that cannot report its position yields -1, which the caller treats as unknown rather
  // than as empty.
  const std::streampos pos = strm.tellg();
  if (pos < 0) return -1;
  strm.seekg(0, std::ios::end);
  const std::streampos end = strm.tellg();
  // Restores the position, so measuring does not disturb the read that follows.
  strm.seekg(pos);
  if (end < 0 || !strm) {
    // The fail bit has to go first, since seekg does nothing on a failed stream. Other error bits
    // are kept.
    strm.clear(strm.rdstate() & ~std::ios::failbit);
    strm.seekg(pos);
    return -1;
  }
  return static_cast<int64_t>(end - pos);
}

}  // namespace

ConstFastLogAccumulatorData::ConstFastLogAccumulatorData(
    int arc_limit, int arc_period, int num_weights, int num_positions,
    std::unique_ptr<nlp_fst::MappedFile> region)
    : nlp_fst::FastLogAccumulatorData(arc_limit, arc_period),
      region_(std::move(region)) {
  // Reads the member, since the parameter has already been moved from. Without a region both table
  // pointers stay null.
  const char* base =
      region_ ? static_cast<const char*>(region_->data()) : nullptr;
  const double* weights = reinterpret_cast<const double*>(base);
  // With 3 weights the positions start at byte 24; a multiple of 8 also satisfies the alignment of
  // int.
  const int* positions =
      base ? reinterpret_cast<const int*>(base + sizeof(double) * num_weights)
           : nullptr;
  Init(num_weights, weights, num_positions, positions);
}

ConstFastLogAccumulatorData::ConstFastLogAccumulatorData(
    const nlp_fst::FastLogAccumulatorData& data)
    : nlp_fst::FastLogAccumulatorData(data.ArcLimit(), data.ArcPeriod()) {
  const size_t weight_bytes = sizeof(double) * data.NumWeights();
  const size_t position_bytes = sizeof(int) * data.NumPositions();
  region_.reset(nlp_fst::MappedFile::Allocate(
      weight_bytes + position_bytes, nlp_fst::MappedFile::kArchAlignment));
  char* base = static_cast<char*>(region_->mutable_data());
  // An empty table may have a null pointer, and memcpy must not be given one even for zero bytes.
  if (weight_bytes > 0) std::memcpy(base, data.Weights(), weight_bytes);
  if (position_bytes > 0) {
    std::memcpy(base + weight_bytes, data.WeightPositions(), position_bytes);
  }
  Init(data.NumWeights(), reinterpret_cast<const double*>(base),
       data.NumPositions(), reinterpret_cast<const int*>(base + weight_bytes));
}

void ConstFastLogAccumulatorData::SetData(std::vector<double>*,
                                          std::vector<int>*) {
  LOG(FATAL) << "SetData is not supported";
}

bool ConstFastLogAccumulatorData::Write(
    std::ostream& strm, const nlp_fst::FstWriteOptions& opts) const {
  // Five int32 values and one flag byte make 21 bytes before any padding. Read must take them in
  // the same order.
  nlp_fst::WriteType(strm, static_cast<int32_t>(kFileVersion));
  nlp_fst::WriteType(strm, static_cast<int32_t>(ArcLimit()));
  nlp_fst::WriteType(strm, static_cast<int32_t>(ArcPeriod()));
  nlp_fst::WriteType(strm, static_cast<int32_t>(NumWeights()));
  nlp_fst::WriteType(strm, static_cast<int32_t>(NumPositions()));
  nlp_fst::WriteType(strm, static_cast<uint8_t>(opts.align ? 1 : 0));
  if (opts.align && !nlp_fst::AlignOutput(strm)) {
    LOG(ERROR) << "Could not align file before writing data";
    return false;
  }
  const int64_t bytes = PayloadBytes(NumWeights(), NumPositions());
  if (bytes > 0) {
    // One write covers both arrays because the region already has the file's layout.
    strm.write(static_cast<const char*>(region_->data()), bytes);
  }
  // Stream errors persist, so this single check also catches a failure in the header fields above.
  if (!strm) {
    LOG(ERROR) << "ConstFastLogAccumulatorData::Write: write failed: "
               << opts.source;
    return false;
  }
  return true;
}

ConstFastLogAccumulatorData* ConstFastLogAccumulatorData::Read(
    std::istream& strm, const nlp_fst::FstReadOptions& opts) {
  // Starts at 0 so that an empty stream is reported as an invalid version instead of comparing an
  // indeterminate value.
  int32_t version = 0;
  nlp_fst::ReadType(strm, &version);
  if (version != kFileVersion) {
    LOG(ERROR) << "ConstFastLogAccumulatorData::Read: invalid file version: "
               << version << " " << opts.source;
    return nullptr;
  }
  int32_t arc_limit = 0, arc_period = 0, num_weights = 0, num_positions = 0;
  uint8_t align = 0;
  nlp_fst::ReadType(strm, &arc_limit);
  nlp_fst::ReadType(strm, &arc_period);
  nlp_fst::ReadType(strm, &num_weights);
  nlp_fst::ReadType(strm, &num_positions);
  nlp_fst::ReadType(strm, &align);
  if (strm && align && !nlp_fst::AlignInput(strm)) {
    LOG(ERROR) << "ConstFastLogAccumulatorData::Read: alignment failed: "
               << opts.source;
    return nullptr;
  }
  // A damaged block: negative counts, or a payload the stream cannot hold,
  // would give a region shorter than the table it describes; sums divide by
  // the arc period.
  bool ok = strm && num_weights >= 0 && num_positions >= 0 && arc_period > 0;
  // Negative counts give a meaningless size here, but ok is then already false and the size is not
  // used.
  const int64_t bytes = PayloadBytes(num_weights, num_positions);
  if (ok) {
    const int64_t remaining = RemainingBytes(strm);
    // More bytes than needed are accepted, so a block may be followed by other data. When the
    // remaining size is unknown, the mapping call below has to detect a short stream.
    if (remaining >= 0 && bytes > remaining) ok = false;
  }
  std::unique_ptr<nlp_fst::MappedFile> region;
  if (ok) {
    region.reset(nlp_fst::MappedFile::Map(
        &strm, opts.mode == nlp_fst::FstReadOptions::MAP, opts.source,
        static_cast<size_t>(bytes)));
  }
  // The region is null both when a check failed and when mapping failed, so both end in the same
  // message.
  if (!region || !strm) {
    LOG(ERROR) << "ConstFastLogAccumulatorData::Read: read failed: "
               << opts.source;
    return nullptr;
  }
  return new ConstFastLogAccumulatorData(arc_limit, arc_period, num_weights,
                                         num_positions, std::move(region));
}

}  // namespace speech
