/*
 * Applies one scalar operation to each value of channel 0 of a frame and writes the results to a
 * one-channel output frame. Init checks the parameters and, for a fixed scalar, leaves it in
 * prepared form in scalar_; ComputeFrame uses that, or prepares a new scalar from the second
 * input's frame, and then calls Apply value by value. Preparation turns MINUS into an addition and
 * DIVIDE into a multiplication, so Apply has to be given what SetScalar produced and not the raw
 * operand. Init has to succeed before the first ComputeFrame.
 */
#include "speech/vesko3/acoustic_model/arithmetic_stream.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "speech/common/error_codes.h"
#include "speech/vesko3/core/registry.h"

namespace vesko {
namespace {

// Written as !(x > 0) so that NaN is rejected along with zero and negative numbers; *out is left
// unwritten on failure.
Res NaturalLog(float x, float* out) {
  if (!(x > 0.0f)) {
    return Res(UNEXPECTED_INPUT, "Log of a number <= 0.0f not supported.");
  }
  *out = static_cast<float>(std::log(static_cast<double>(x)));
  return Res();
}

}  // namespace

Res ArithmeticStreamUtil::SetScalar(Operation operation, float value,
                                    float* out_scalar) {
  *out_scalar = value;
  // Operations without a case of their own keep the value unchanged, as stored above.
  switch (operation) {
    case ArithmeticStreamParams::MINUS:
      *out_scalar = -value;
      break;
    case ArithmeticStreamParams::DIVIDE:
      if (value == 0.0f) return Res(INVALID_PARAMETER, "Cannot divide by zero.");
      *out_scalar = 1.0f / value;
      break;
    case ArithmeticStreamParams::STABILIZED_LOG:
      if (value < 0.0f) {
        return Res(INVALID_PARAMETER,
                   "scalar for STABILIZED_LOG should be greater than or equal "
                   "to zero.");
      }
      break;
    default:
      break;
  }
  return Res();
}

Res ArithmeticStreamUtil::InitOperation(const ArithmeticStreamParams& params,
                                        float* out_scalar) {
  if (!params.has_operation()) {
    return Res(INITIALIZATION_ERROR, "No operation type specified");
  }
  if (params.operation() == ArithmeticStreamParams::ABS) {
    // ABS has no second operand, so a scalar in its parameters is reported as an error rather than
    // ignored.
    if (params.has_scalar()) {
      return Res(INITIALIZATION_ERROR,
                 "For the ABS operation, the scalar field of the "
                 "ArithmeticStreamParams should not be set.");
    }
    return Res();
  }
  if (params.use_fixed_scalar()) {
    if (!params.has_scalar()) {
      return Res(INITIALIZATION_ERROR, "No scalar specified in proto");
    }
    return SetScalar(params.operation(), params.scalar(), out_scalar);
  }
  // The scalar has exactly one source: with use_fixed_scalar false it comes from the second
  // stream, and *out_scalar stays untouched here.
  if (params.has_scalar()) {
    return Res(INITIALIZATION_ERROR,
               "Scalar should not be specified in proto. Instead, it should be "
               "provided by a stream");
  }
  return Res();
}

Res ArithmeticStreamUtil::Apply(Operation operation, float* out, float scalar,
                                float value) {
  switch (operation) {
    // MINUS shares the addition because its scalar arrives negated: 1 MINUS 2 is computed as 1 +
    // (-2) = -1.
    case ArithmeticStreamParams::PLUS:
    case ArithmeticStreamParams::MINUS:
      *out = value + scalar;
      return Res();
    case ArithmeticStreamParams::MULTIPLY:
    case ArithmeticStreamParams::DIVIDE:
      *out = value * scalar;
      return Res();
    case ArithmeticStreamParams::SIN:
      *out = static_cast<float>(std::sin(static_cast<double>(value * scalar)));
      return Res();
    case ArithmeticStreamParams::COS:
      *out = static_cast<float>(std::cos(static_cast<double>(value * scalar)));
      return Res();
    // If either side is NaN the comparison is false and value is returned; MAX behaves the same
    // way.
    case ArithmeticStreamParams::MIN:
      *out = scalar < value ? scalar : value;
      return Res();
    case ArithmeticStreamParams::MAX:
      *out = value < scalar ? scalar : value;
      return Res();
    case ArithmeticStreamParams::STABILIZED_LOG:
      // A scalar >= 0 does not guarantee a positive sum: value -1 with scalar 1 gives 0, which
      // NaturalLog rejects.
      return NaturalLog(value + scalar, out);
    case ArithmeticStreamParams::POW:
      *out = std::pow(value, scalar);
      return Res();
    case ArithmeticStreamParams::CLIPPED_LOG:
      // The scalar is a floor under the value: with 1e-10, an input of 0 gives log(1e-10), while
      // an input of 1 gives 0.
      return NaturalLog(scalar < value ? value : scalar, out);
    case ArithmeticStreamParams::ABS:
      *out = std::fabs(value);
      return Res();
  }
  // Reached only when operation matches none of the cases, since the switch has no default.
  return Res(INVALID_PARAMETER, "Unsupported operation type.");
}

Res ArithmeticStream::Init(const Params& params) {
  params_ = params.GetExtension(ArithmeticStreamParams::id);
  return ArithmeticStreamUtil::InitOperation(params_, &scalar_);
}

Res ArithmeticStream::ComputeFrame(const FrameVector& input, Frame* output) {
  const auto& frames = input.values;
  const ArithmeticStreamParams::Operation operation = params_.operation();
  // A local copy, so that a scalar read from the second stream holds for this frame only and
  // scalar_ stays as Init left it.
  float scalar = scalar_;
  // ABS takes the one-input branch even when use_fixed_scalar is false.
  if (!params_.use_fixed_scalar() && operation != ArithmeticStreamParams::ABS) {
    if (frames.size() != 2) {
      return Res(INITIALIZATION_ERROR, "Expecting two connected streams.");
    }
    const Frame& second = *frames[1];
    if (second.channels.empty() || second.channels[0].size() != 1) {
      return Res(INITIALIZATION_ERROR, "Expecting a scalar from the second stream.");
    }
    // Failures that Init reports for a fixed scalar, such as a DIVIDE by 0, can appear here at any
    // frame.
    RETURN_IF_ERROR(
        ArithmeticStreamUtil::SetScalar(operation, second.channels[0][0], &scalar));
  } else if (frames.size() != 1) {
    return Res(INITIALIZATION_ERROR, "Expecting only one input stream.");
  }
  const Frame& first = *frames[0];
  // Lets a frame without channels be handled as one with no values.
  static const std::vector<float> kNone;
  const std::vector<float>& in = first.channels.empty() ? kNone : first.channels[0];
  output->SetDimension(first.Dimension());
  output->timestamp = first.timestamp;
  output->index = first.index;
  std::vector<float>& out = output->channels[0];
  // An input with integer values has their count as its dimension; values of
  // channel 0 beyond it have no place in the output.
  const size_t n = std::min(in.size(), out.size());
  // The first failing value ends the frame with its error; values before it have already been
  // written to out.
  for (size_t i = 0; i < n; ++i) {
    RETURN_IF_ERROR(ArithmeticStreamUtil::Apply(operation, &out[i], scalar, in[i]));
  }
  return Res();
}

}  // namespace vesko
