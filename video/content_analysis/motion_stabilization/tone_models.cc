// Tone models: the log-intensity tables and the gain-bias application.
#include "video/content_analysis/motion_stabilization/tone_models.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <opencv2/core.hpp>

#include "base/once.h"
#include "camtrack/base/logging.h"
#include "video/content_analysis/motion_stabilization/android/cv_cpp_wrapper.h"

// The model's multiply-add is the one fused operation; nothing else is
// contracted.
#pragma STDC FP_CONTRACT OFF

namespace video {
namespace stabilization {
namespace {

// Guards the one construction of the table in Instance(). Until that call has run, table is null,
// so code here should reach the tables through Instance() and not through the pointer.
base::OnceControl table_once{base::kOnceInit};
const LogIntensityTable* table = nullptr;

struct Triple {
  float x, y, z;
};

// Truncates v + 0.5 and clamps to 0 .. 255.
uint8_t Saturate(float v) {
  const float r = std::trunc(v + 0.5f);
  if (!(r > 0)) return 0;  // also NaN
  // r is a whole number after trunc, so anything above 254 is 255 or more, and the cast below sees
  // 1 to 254. For example 254.5 + 0.5 gives 255, while 254.4 + 0.5 is cut to 254.
  return r > 254 ? 255 : static_cast<uint8_t>(r);
}

}  // namespace

LogIntensityTable::LogIntensityTable() {
  for (int i = 0; i < 256; ++i) {
    // The argument is rounded to float before the double logarithm. The table tests repeat this
    // mix of precisions and compare exactly, so a change of type here changes entries.
    const float arg = 1.0f + 0.05f * static_cast<float>(i);
    forward_[i] = static_cast<float>(std::log(static_cast<double>(arg)));
  }
  const float step = 0.00039093042f;  // 1 / 2558
  // Entry 2558 stands for about max_log, that is level 255; entry 2559 lies one step beyond it and
  // takes everything larger.
  for (int j = 0; j < 2560; ++j) {
    const float arg = static_cast<float>(j) * step * kMaxLog;
    inverse_[j] = static_cast<float>(20.0 * (std::exp(static_cast<double>(arg)) - 1.0));
  }
}

const LogIntensityTable& LogIntensityTable::Instance() {
  base::CallOnce(&table_once, [] { table = new LogIntensityTable(); });
  return *table;
}

float LogIntensityTable::Forward(float x) const {
  const float shifted = x + 0.5f;
  // The cap at 1e6 comes before the cast because converting a float outside the int range is
  // undefined. NaN fails the comparison and ends at index 0.
  int index = shifted >= 0 ? static_cast<int>(std::min(shifted, 1e6f)) : -1;
  if (index > 254) index = 255;
  if (index < 0) index = 0;
  return forward_[index];
}

float LogIntensityTable::Inverse(float v) const {
  const float scaled = v * kInvMaxLog * 2558.0f;
  int index = scaled >= 0 ? static_cast<int>(std::min(scaled, 1e6f)) : 0;
  index = std::clamp(index, 0, 2559);
  return inverse_[index];
}

void ApplyGainBiasToImage(const GainBiasModel& model, bool log_domain, bool normalized,
                          const cvx::Mat& input, cvx::Mat* output) {
  CHECK_NOTNULL(output);
  CHECK(input.channels() == 3);
  // The output's own channel count decides how many channels are written, so the caller must
  // allocate it first.
  const int out_channels = output->channels();
  CHECK(out_channels <= 3);
  CHECK(input.rows == output->rows);
  CHECK(input.cols == output->cols);

  float s = 1;
  // s brings a value into the model's units and t takes it back. With gain 1 and bias 0.2, level
  // 100 becomes 0.392, then 0.592, then 151.
  if (normalized) s = log_domain ? LogIntensityTable::kInvMaxLog : 0.003921569f;
  const float t = 1 / s;
  const LogIntensityTable& log_table = LogIntensityTable::Instance();
  const float g1 = model.gain_1(), b1 = model.bias_1();
  const float g2 = model.gain_2(), b2 = model.bias_2();
  const float g3 = model.gain_3(), b3 = model.bias_3();
  for (int r = 0; r < input.rows; ++r) {
    const uint8_t* in = input.ptr<uint8_t>(r);
    uint8_t* out = output->ptr<uint8_t>(r);
    for (int c = 0; c < input.cols; ++c, in += 3, out += out_channels) {
      Triple v{static_cast<float>(in[0]), static_cast<float>(in[1]), static_cast<float>(in[2])};
      if (log_domain) {
        v = {log_table.Forward(v.x), log_table.Forward(v.y), log_table.Forward(v.z)};
      }
      v = {v.x * s, v.y * s, v.z * s};
      // fma rounds once. Splitting it into a product and a sum could push a value near a half
      // level to the neighbouring level.
      v = {std::fma(g1, v.x, b1), std::fma(g2, v.y, b2), std::fma(g3, v.z, b3)};
      v = {v.x * t, v.y * t, v.z * t};
      if (log_domain) {
        v = {log_table.Inverse(v.x), log_table.Inverse(v.y), log_table.Inverse(v.z)};
      }
      const uint8_t mapped[3] = {Saturate(v.x), Saturate(v.y), Saturate(v.z)};
      for (int k = 0; k < out_channels; ++k) out[k] = mapped[k];
    }
  }
}

template <int C>
void ApplyGainBiasByTable(const GainBiasModel& model, bool log_domain, bool normalized,
                          const cvx::Mat& input, cvx::Mat* output) {
  CHECK_NOTNULL(output);
  CHECK(input.channels() == C);
  CHECK(output->channels() == C);
  cvx::Mat ramp(1, 256, CV_8UC3);
  for (int i = 0; i < 256; ++i) {
    uint8_t* p = ramp.ptr<uint8_t>(0) + 3 * i;
    p[0] = p[1] = p[2] = static_cast<uint8_t>(i);
  }
  cvx::Mat lut(1, 256, CV_MAKETYPE(CV_8U, C));
  // The model runs on 256 ramp pixels whatever the frame size. For C = 1 the table holds channel
  // 1, so gain_2, gain_3 and their biases have no effect.
  ApplyGainBiasToImage(model, log_domain, normalized, ramp, &lut);
  input.CheckInitialized(__FILE__, __LINE__);
  lut.CheckInitialized(__FILE__, __LINE__);
  output->CreateIfNeeded(input.rows, input.cols, lut.type(), false);
  cv::LUT(*input.mat_pointer(), *lut.mat_pointer(), *output->mat_pointer());
}

// The template body is in this source file, so another C needs its own instantiation here or its
// callers will not link.
template void ApplyGainBiasByTable<1>(const GainBiasModel&, bool, bool, const cvx::Mat&,
                                      cvx::Mat*);

}  // namespace stabilization
}  // namespace video
