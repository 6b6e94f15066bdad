/*
 * Checks each MatrixView operation against a plain scalar computation, on small windows cut out of
 * larger buffers. The parameterised fixture selects a kernel set before each test and puts the
 * baseline back afterwards, because the selection outlives a single test. Operands come from
 * seeded random data; operands held in Framed lie among guard cells, so a test can count the
 * guards before and after a call to find writes outside the window. Tests that need exact results
 * compare with EXPECT_EQ or ASSERT_EQ, the others allow for rounding. The last test switches
 * kernels itself and compares the two sets directly.
 */
#include "speech/kefo/engines/net/impl/matrix_view.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "gtest/gtest.h"

namespace kefo {
namespace {

// Lies far outside the [-1, 1) range of Random and is exact as a float, so == separates guard
// cells from window values.
constexpr float kGuard = 12345.0f;

// Runs each test once on the baseline kernels and once on the wide ones.
class MatrixViewTest : public ::testing::TestWithParam<bool> {
 protected:
  // A skip here keeps the test body from running, but TearDown still runs, so the next test starts
  // from the baseline either way.
  void SetUp() override {
    if (!UseWideMatrixViewKernelsForTesting(GetParam())) {
      GTEST_SKIP() << "no wide kernels on this processor";
    }
  }
  void TearDown() override { UseWideMatrixViewKernelsForTesting(false); }
};

// The generator is built anew from the seed on each call, so equal arguments give equal values.
// Operands that should differ within a test need different seeds.
std::vector<float> Random(int n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

// A window of rows × cols at (2, 1) inside storage with 3 spare rows and 2
// spare columns, the rest of the storage holding kGuard.
struct Framed {
  std::vector<float> storage;
  MatrixView view;
  // The window has 2 guard rows above and 1 below it, and 1 guard column on each side. For 4 × 3
  // the storage is 7 × 5 = 35 floats, 12 of them in the window and 23 guards. The view points into
  // storage, so a copied Framed would still view the storage of the one it was copied from.
  Framed(int rows, int cols, uint32_t seed) {
    const int n_rows = rows + 3, n_cols = cols + 2;
    storage.assign(static_cast<size_t>(n_rows) * n_cols, kGuard);
    view = MatrixView::Whole(storage.data(), n_rows, n_cols).Window(2, 1, rows, cols);
    const std::vector<float> r = Random(rows * cols, seed);
    for (int j = 0; j < cols; ++j) {
      for (int i = 0; i < rows; ++i) view.At(i, j) = r[j * rows + i];
    }
  }
  // Returns a count, not a verdict: callers take it before an operation and expect the same number
  // after it. A stray write of anything but kGuard outside the window lowers it.
  int GuardsIntact() const {
    int n = 0;
    for (float x : storage) n += x == kGuard;
    return n;
  }
};

TEST_P(MatrixViewTest, ElementOperationsOnWindowsAllShapes) {
  // rows < 4 runs only the scalar tail; 8, 11 and 17 mix lanes and tails.
  for (int rows : {1, 3, 4, 8, 11, 17}) {
    for (int cols : {1, 3}) {
      Framed a(rows, cols, 1), b(rows, cols, 2), out(rows, cols, 3);
      const int guards = out.GuardsIntact();
      // Must run right after its operation, since the next one overwrites out. The inputs are read
      // again here from a and b, so an operation that changed its sources would not escape by
      // comparing with stale copies. ASSERT_FLOAT_EQ allows 4 units in the last place, which
      // leaves room for the approximated exponentials.
      auto check = [&](const char* name, auto expected) {
        for (int j = 0; j < cols; ++j) {
          for (int i = 0; i < rows; ++i) {
            ASSERT_FLOAT_EQ(out.view.At(i, j), expected(a.view.At(i, j), b.view.At(i, j)))
                << name << " rows " << rows << " (" << i << ", " << j << ")";
          }
        }
        EXPECT_EQ(out.GuardsIntact(), guards) << name;
      };
      MatrixView::Add(a.view, b.view, &out.view);
      check("Add", [](float x, float y) { return x + y; });
      MatrixView::Multiply(a.view, b.view, &out.view);
      check("Multiply", [](float x, float y) { return x * y; });
      MatrixView::Maximum(a.view, b.view, &out.view);
      check("Maximum", [](float x, float y) { return x > y ? x : y; });
      MatrixView::OneMinus(a.view, &out.view);
      check("OneMinus", [](float x, float) { return 1 - x; });
      MatrixView::SubtractScalar(a.view, 0.25f, &out.view);
      check("SubtractScalar", [](float x, float) { return x - 0.25f; });
      MatrixView::MinWithScalar(a.view, 0.1f, &out.view);
      check("MinWithScalar", [](float x, float) { return std::min(x, 0.1f); });
      MatrixView::MaxWithScalar(a.view, 0.0f, &out.view);
      check("MaxWithScalar", [](float x, float) { return std::max(x, 0.0f); });
      MatrixView::Copy(a.view, &out.view);
      check("Copy", [](float x, float) { return x; });
      MatrixView::Sigmoid(a.view, &out.view);
      check("Sigmoid", [](float x, float) { return 1 / (1 + std::exp(-x)); });
      MatrixView::Tanh(a.view, &out.view);
      // Uses the exponential form instead of std::tanh: near 0, e - 1 cancels leading digits, so
      // the two could differ by more than the tolerance of check.
      check("Tanh", [](float x, float) {
        const float e = std::exp(2 * x);
        return (e - 1) / (e + 1);
      });
      MatrixView::Exp(a.view, &out.view);
      check("Exp", [](float x, float) { return std::exp(x); });
      MatrixView::SetZero(&out.view);
      check("SetZero", [](float, float) { return 0.0f; });
      // The guards around the window are non-zero, so this also shows that the reduction reads the
      // window alone.
      EXPECT_TRUE(out.view.IsAllZero());

      // Reductions against naive ones.
      float mn = 3.4028235e38f, mx = -3.4028235e38f;
      // Summed in double, so that the reference adds next to no rounding error of its own to the
      // tolerances below.
      double sum = 0;
      for (int j = 0; j < cols; ++j) {
        for (int i = 0; i < rows; ++i) {
          mn = std::min(mn, a.view.At(i, j));
          mx = std::max(mx, a.view.At(i, j));
          sum += a.view.At(i, j);
        }
      }
      EXPECT_EQ(a.view.Min(), mn);
      EXPECT_EQ(a.view.Max(), mx);
      EXPECT_NEAR(a.view.Sum(), sum, 1e-5);
      EXPECT_NEAR(a.view.Mean(), sum / (rows * cols), 1e-6);
    }
  }
}

TEST_P(MatrixViewTest, EmptyWindowsWriteNothingAndReduceToStartValues) {
  // No rows, no columns, and neither. The windows keep a valid pointer and offset into filled
  // storage, so a kernel that handled one element too many would change out or return something
  // other than the start value.
  for (auto [rows, cols] : {std::pair{0, 3}, std::pair{5, 0}, std::pair{0, 0}}) {
    Framed a(5, 3, 1), out(5, 3, 2);
    const std::vector<float> before = out.storage;
    const MatrixView ea = a.view.Window(0, 0, rows, cols);
    MatrixView eo = out.view.Window(0, 0, rows, cols);
    MatrixView::Add(ea, ea, &eo);
    MatrixView::SetZero(&eo);
    MatrixView::Sigmoid(ea, &eo);
    EXPECT_EQ(MatrixView::Exp(ea, &eo), 0.0f);
    // The second operand has as many columns as out, so with no rows or no columns in out there is
    // no element to write.
    MatrixView::Product(ea, false, a.view.Window(0, 0, 3, cols), false, &eo);
    EXPECT_EQ(out.storage, before);
    EXPECT_EQ(ea.Min(), 3.4028235e38f);
    EXPECT_EQ(ea.Max(), -3.4028235e38f);
    EXPECT_EQ(ea.Sum(), 0.0f);
    EXPECT_TRUE(ea.IsAllZero());
  }
}

TEST_P(MatrixViewTest, SigmoidAndTanhClampAtThirtyExpDoesNot) {
  for (int rows : {1, 9}) {  // Tail only, and lanes plus tail.
    std::vector<float> x(rows, 100.0f), y(rows, -100.0f), out(rows);
    MatrixView vx = MatrixView::Whole(x.data(), rows, 1);
    MatrixView vy = MatrixView::Whole(y.data(), rows, 1);
    MatrixView vo = MatrixView::Whole(out.data(), rows, 1);
    MatrixView::Sigmoid(vx, &vo);
    // 100 is clamped to 30, hence exp(-30) in the expected value.
    for (float o : out) EXPECT_EQ(o, 1.0f / (1.0f + std::exp(-30.0f)));
    MatrixView::Tanh(vy, &vo);
    // -100 is clamped to -30 and the formula takes the exponential of 2x, hence -60.
    const float e = std::exp(-60.0f);
    for (float o : out) EXPECT_EQ(o, (e - 1.0f) / (e + 1.0f));
    std::vector<float> forty(rows, 40.0f);
    // A clamp at 30 would return about 1.07e13 here instead of about 2.35e17. The returned value
    // is that of the last element written, which comes from the tail for 1 and 9 rows.
    EXPECT_EQ(MatrixView::Exp(MatrixView::Whole(forty.data(), rows, 1), &vo), std::exp(40.0f));
    for (float o : out) EXPECT_EQ(o, std::exp(40.0f));
  }
}

TEST_P(MatrixViewTest, IsAllZeroTakesNegativeZeroAsZero) {
  for (int rows : {3, 8, 13}) {
    // -0.0 has its sign bit set, so a test of the raw bits would wrongly see a non-zero value.
    std::vector<float> x(rows * 2, -0.0f);
    MatrixView v = MatrixView::Whole(x.data(), rows, 2);
    EXPECT_TRUE(v.IsAllZero());
    // Only the last element of the last column changes, so a scan that stops early misses it. It
    // falls in the tail for 3 and 13 rows and in a full group of 8 for 8 rows.
    x.back() = 1e-30f;
    EXPECT_FALSE(v.IsAllZero());
  }
}

TEST_P(MatrixViewTest, MaximumTakesSecondOnEqualOrUnordered) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (int rows : {3, 8}) {
    std::vector<float> a(rows, nan), b(rows, 2.0f), out(rows);
    MatrixView va = MatrixView::Whole(a.data(), rows, 1);
    MatrixView vb = MatrixView::Whole(b.data(), rows, 1);
    MatrixView vo = MatrixView::Whole(out.data(), rows, 1);
    // NaN > 2 is false, so the second operand is taken. With the operands swapped the result would
    // be NaN.
    MatrixView::Maximum(va, vb, &vo);
    for (float o : out) EXPECT_EQ(o, 2.0f);
    std::fill(a.begin(), a.end(), 0.0f);
    std::fill(b.begin(), b.end(), -0.0f);
    MatrixView::Maximum(va, vb, &vo);
    // 0.0 == -0.0, so EXPECT_EQ could not tell which operand was taken; the sign bit can.
    for (float o : out) EXPECT_TRUE(std::signbit(o));
  }
}

TEST_P(MatrixViewTest, AddTransposedReadsSecondOperandTransposed) {
  // b is a row-major 5 × 4 storage; its window at (1, 1) of out's 3 × 2
  // shape, read transposed, gives b(i, j) = storage[(1 + i) * 4 + 1 + j].
  Framed a(3, 2, 1), out(3, 2, 2);
  std::vector<float> bs = Random(20, 3);
  // Read transposed, n_cols = 4 is the stride and n_rows is not used. Element (2, 1) is bs[(1 + 2)
  // * 4 + 1 + 1] = bs[14].
  MatrixView b{bs.data(), 5, 4, 1, 1, 3, 2};
  MatrixView::AddTransposed(a.view, b, &out.view);
  for (int j = 0; j < 2; ++j) {
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(out.view.At(i, j), a.view.At(i, j) + bs[(1 + i) * 4 + 1 + j]);
    }
  }
}

// A (rows × depth) window of a storage, column-major or one row per output.
struct Weights {
  std::vector<float> storage;
  MatrixView view;
  bool row_per_output;
  // Both layouts use the same window fields and the same buffer size; what differs is the stride
  // with which at() and the product read them. For rows 3 and depth 5 the storage is 7 × 9, and
  // element (0, 1) is float (2 + 1) * 7 + 2 = 23 column-major but (2 + 0) * 9 + 2 + 1 = 21 with
  // one row per output.
  Weights(int rows, int depth, bool rpo, uint32_t seed) : row_per_output(rpo) {
    // Two spare rows and columns each side, so offsets are exercised.
    const int sr = rows + 4, sc = depth + 4;
    storage = Random(sr * sc, seed);
    if (rpo) {
      view = MatrixView{storage.data(), sr, sc, 2, 2, rows, depth};
    } else {
      view = MatrixView{storage.data(), sr, sc, 2, 2, rows, depth};
    }
  }
  float at(int i, int k) const {
    return row_per_output ? view.TransposedAt(i, k) : view.At(i, k);
  }
};

// The sizes lie on and around multiples of the vector width, so full tiles and leftover rows,
// columns and depths all occur. A result sums at most 19 products of magnitude 1 or less, which
// keeps float rounding under the absolute tolerance of 1e-5.
TEST_P(MatrixViewTest, ProductsAgainstDoubleReference) {
  for (bool rpo : {false, true}) {
    for (int rows : {1, 3, 8, 13, 37, 70}) {
      for (int depth : {1, 5, 8, 19}) {
        for (int cols : {1, 3, 4, 6, 9}) {
          Weights a(rows, depth, rpo, rows * 100 + depth);
          Framed b(depth, cols, 7), out(rows, cols, 8);
          std::vector<double> ref(rows * cols);
          for (int j = 0; j < cols; ++j) {
            for (int i = 0; i < rows; ++i) {
              double s = 0;
              for (int k = 0; k < depth; ++k) s += double(a.at(i, k)) * b.view.At(k, j);
              ref[j * rows + i] = s;
            }
          }
          const int guards = out.GuardsIntact();
          // Keeps the starting values of out, which the accumulating product overwrites and the
          // comparison still needs.
          Framed prior(rows, cols, 9);
          MatrixView::Copy(prior.view, &out.view);
          MatrixView::Product(a.view, rpo, b.view, /*accumulate=*/true, &out.view);
          for (int j = 0; j < cols; ++j) {
            for (int i = 0; i < rows; ++i) {
              ASSERT_NEAR(out.view.At(i, j), prior.view.At(i, j) + ref[j * rows + i], 1e-5)
                  << rpo << " " << rows << "x" << depth << "x" << cols;
            }
          }
          float range[2];
          // out still holds prior plus product at this point, so the check below also shows that
          // this form replaces the old contents instead of adding to them.
          MatrixView::ProductWithRange(a.view, rpo, b.view, &out.view, range);
          double mn = 1e30, mx = -1e30;
          for (int j = 0; j < cols; ++j) {
            for (int i = 0; i < rows; ++i) {
              ASSERT_NEAR(out.view.At(i, j), ref[j * rows + i], 1e-5);
              mn = std::min(mn, ref[j * rows + i]);
              mx = std::max(mx, ref[j * rows + i]);
            }
          }
          EXPECT_NEAR(range[0], mn, 1e-5);
          EXPECT_NEAR(range[1], mx, 1e-5);
          EXPECT_EQ(out.GuardsIntact(), guards);
        }
      }
    }
  }
}

TEST_P(MatrixViewTest, AddProductWithRangeReportsRangeOfProductAlone) {
  for (bool rpo : {false, true}) {
    Weights a(6, 5, rpo, 1);
    Framed b(5, 3, 2), out(6, 3, 3), plain(6, 3, 4);
    for (int j = 0; j < 3; ++j) {
      // With depth 5 a product element is at most 5 in magnitude, so every sum is at least 95. A
      // maximum below 50 therefore cannot have been taken from the sums.
      for (int i = 0; i < 6; ++i) out.view.At(i, j) = 100.0f + i;
    }
    MatrixView::Copy(out.view, &plain.view);
    // Copies the view, not the floats: both views share plain's storage, so the accumulation
    // through product_storage shows up in plain.view.
    MatrixView product_storage = plain.view;
    std::vector<float> p(18);
    MatrixView product = MatrixView::Whole(p.data(), 6, 3);
    float range[2];
    MatrixView::ProductWithRange(a.view, rpo, b.view, &product, range);
    float add_range[2];
    MatrixView::AddProductWithRange(a.view, rpo, b.view, &out.view, add_range);
    EXPECT_EQ(add_range[0], range[0]);
    EXPECT_EQ(add_range[1], range[1]);
    EXPECT_LT(add_range[1], 50.0f);
    // Without a range it accumulates the same values.
    MatrixView::AddProductWithRange(a.view, rpo, b.view, &product_storage, nullptr);
    for (int j = 0; j < 3; ++j) {
      for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(out.view.At(i, j), plain.view.At(i, j));
        // Exact equality holds because the product is rounded on its own before it is added;
        // accumulating straight into out would round differently.
        EXPECT_EQ(out.view.At(i, j), (100.0f + i) + product.At(i, j));
      }
    }
  }
}

// A product over a row sub-window of the weights equals those rows of the
// whole product bit for bit: what row shards of a layer stage rely on.
TEST_P(MatrixViewTest, RowShardsEqualWholeProductBitForBit) {
  for (bool rpo : {false, true}) {
    // 1 and 7 columns take the in-place tiles (64 rows for single columns),
    // 9 the packed panels.
    for (int cols : {1, 7, 9}) {
      const int rows = 150, depth = 29;
      Weights a(rows, depth, rpo, 5);
      Framed b(depth, cols, 6), whole(rows, cols, 7), shards(rows, cols, 8);
      MatrixView::Product(a.view, rpo, b.view, false, &whole.view);
      // Shards of 11, 1, 78 and 60 rows, none a multiple of 8, so the same row falls at different
      // places in a tile in the two computations. Window moves only the row offset, which works
      // for both weight layouts, and b is used whole by every shard.
      for (auto [begin, end] : {std::pair{0, 11}, std::pair{11, 12}, std::pair{12, 90},
                                std::pair{90, 150}}) {
        const MatrixView wa = a.view.Window(begin, 0, end - begin, depth);
        MatrixView wo = shards.view.Window(begin, 0, end - begin, cols);
        MatrixView::Product(wa, rpo, b.view, false, &wo);
      }
      for (int j = 0; j < cols; ++j) {
        for (int i = 0; i < rows; ++i) {
          ASSERT_EQ(shards.view.At(i, j), whole.view.At(i, j))
              << rpo << " cols " << cols << " (" << i << ", " << j << ")";
        }
      }
    }
  }
}

TEST_P(MatrixViewTest, ScaleColumnsWithRangeIntoItsOwnAddend) {
  // The LSTM's form: x and out are one block, which becomes x + v ⊙ m, and
  // the range is that of v ⊙ m alone.
  Framed m(5, 2, 1), gate(5, 2, 2), expected(5, 2, 3);
  const std::vector<float> v = Random(5, 4);
  // expected is worked out from the literal starting values before the call, because the call
  // overwrites its own addend.
  for (int j = 0; j < 2; ++j) {
    for (int i = 0; i < 5; ++i) {
      gate.view.At(i, j) = 10.0f + i;
      expected.view.At(i, j) = (10.0f + i) + v[i] * m.view.At(i, j);
    }
  }
  float range[2];
  MatrixView::ScaleColumnsWithRange(v.data(), m.view, gate.view, &gate.view, range);
  float mn = 1e30f, mx = -1e30f;
  for (int j = 0; j < 2; ++j) {
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(gate.view.At(i, j), expected.view.At(i, j));
      mn = std::min(mn, v[i] * m.view.At(i, j));
      mx = std::max(mx, v[i] * m.view.At(i, j));
    }
  }
  EXPECT_EQ(range[0], mn);
  EXPECT_EQ(range[1], mx);
}

INSTANTIATE_TEST_SUITE_P(Kernels, MatrixViewTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Wide" : "Baseline";
                         });

// The two kernel sets agree within rounding on the same random windows.
TEST(MatrixViewKernelsTest, WideAgreesWithBaseline) {
  if (!UseWideMatrixViewKernelsForTesting(true)) GTEST_SKIP();
  UseWideMatrixViewKernelsForTesting(false);
  for (bool rpo : {false, true}) {
    Weights a(61, 47, rpo, 11);
    Framed b(47, 5, 12);
    std::vector<float> base(61 * 5), wide(61 * 5);
    MatrixView vb = MatrixView::Whole(base.data(), 61, 5);
    MatrixView vw = MatrixView::Whole(wide.data(), 61, 5);
    MatrixView::Product(a.view, rpo, b.view, false, &vb);
    const float sum = b.view.Sum();
    UseWideMatrixViewKernelsForTesting(true);
    MatrixView::Product(a.view, rpo, b.view, false, &vw);
    // The left side is summed by the wide kernels and sum by the baseline ones. Adding in another
    // order or with fused operations changes the rounding, hence a tolerance.
    EXPECT_NEAR(b.view.Sum(), sum, 1e-5);
    UseWideMatrixViewKernelsForTesting(false);
    for (size_t i = 0; i < base.size(); ++i) ASSERT_NEAR(base[i], wide[i], 1e-5);
  }
}

}  // namespace
}  // namespace kefo
