// The phone recognizer's square-root Hann windows.
#include <cmath>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/api/recognizer_session_params.pb.h"
#include "speech/vesko3/frontend/window.h"

namespace vesko {
namespace {

using ::testing::ElementsAre;
using ::testing::FloatNear;

// Init of a window of `ms` milliseconds at 16 kHz.
Res InitWindow(WindowParams::WindowType type, float ms, Window* window) {
  Params params;
  params.MutableExtension(RecognizerSessionParams::id)->set_sample_rate(16000);
  WindowParams* w = params.MutableExtension(WindowParams::id);
  w->set_window_type(type);
  w->set_window_size_ms(ms);
  window->set_name("window");
  return window->Init(params);
}

TEST(PhoneWindowTest, SquareRootHannWeights) {
  const double root_half = std::sqrt(0.5);
  struct Case {
    WindowParams::WindowType type;
    float ms;  // 0.25 ms: 4 samples
    std::vector<double> weights;
  } cases[] = {
      // Symmetric Hann of length 5 (0, 0.5, 1, 0.5, 0), its first 4 roots.
      {WindowParams::SQRT_HANN, 0.25f, {0.0, root_half, 1.0, root_half}},
      // Centred Hann of length 4: roots are sin(pi/8) and cos(pi/8).
      {WindowParams::MICRO_SQRT_HANNING, 0.25f,
       {std::sin(M_PI / 8), std::cos(M_PI / 8), std::cos(M_PI / 8),
        std::sin(M_PI / 8)}},
      // One sample: the centred weight 0.5 - 0.5 cos(pi) = 1.
      {WindowParams::MICRO_SQRT_HANNING, 0.0625f, {1.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(WindowParams::WindowType_Name(c.type) + " " + std::to_string(c.ms));
    Window window;
    ASSERT_TRUE(InitWindow(c.type, c.ms, &window).ok());
    ASSERT_EQ(window.weights().size(), c.weights.size());
    for (size_t i = 0; i < c.weights.size(); ++i) {
      EXPECT_NEAR(window.weights()[i], c.weights[i], 1e-7) << i;
    }
  }
  // The root of the centred weight is rounded once: the weight is the
  // rounding of the exact root, not the root of the rounded weight.
  std::vector<float> w;
  ASSERT_TRUE(Window::ComputeWeights(WindowParams::MICRO_SQRT_HANNING, 400,
                                     true, 0, &w));
  const float s = static_cast<float>(2 * M_PI / 400);
  for (int i = 0; i < 400; ++i) {
    const double h = 0.5 - 0.5 * std::cos(static_cast<double>(s) * (i + 0.5));
    ASSERT_EQ(w[i], static_cast<float>(std::sqrt(h))) << i;
  }
  // The frame is windowed with the root weights.
  Window window;
  ASSERT_TRUE(InitWindow(WindowParams::SQRT_HANN, 0.25f, &window).ok());
  Frame input, output;
  input.channels[0] = {2, 2, 2, 2, 2};
  output.SetDimension(4);
  ASSERT_TRUE(window.ComputeFrame(input, &output).ok());
  // HTK pre-emphasis of a constant: 2 (1 - 0.97) everywhere.
  EXPECT_THAT(output.channels[0],
              ElementsAre(0.0f, FloatNear(0.06 * root_half, 1e-6),
                          FloatNear(0.06, 1e-6), FloatNear(0.06 * root_half, 1e-6)));
}

TEST(PhoneWindowTest, SquareRootHannOfOneSampleIsRefused) {
  Window window;
  const Res res = InitWindow(WindowParams::SQRT_HANN, 0.0625f, &window);
  EXPECT_EQ(res.code(), INITIALIZATION_ERROR);
  EXPECT_STREQ(res.Message(),
               "window: window of 1 samples is too short for its type.");
}

}  // namespace
}  // namespace vesko
