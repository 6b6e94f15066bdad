/*
 * Checks that an activation record gives out its matrix only under the element type it was
 * allocated with, and that dequantizing respects signedness, scale and its fatal preconditions.
 */
#include "speech/vesko3/dnn/activation_data.h"

#include <cstdint>
#include <vector>

#include "gtest/gtest.h"

namespace vesko {
namespace {

TEST(ActivationDataTest, HolderTypes) {
  ActivationData data;
  // A new record has a null holder, and a dynamic_cast of null yields null, so the type test
  // answers false instead of crashing.
  EXPECT_FALSE(data.ActivationsAre<float>());
  data.Allocate<int8_t>();
  EXPECT_TRUE(data.ActivationsAre<int8_t>());
  // int8_t and uint8_t have equal size but give unrelated holder classes, so the test separates
  // them.
  EXPECT_FALSE(data.ActivationsAre<uint8_t>());
  data.MutableMatrix<int8_t>()->Resize(2, 3);
  EXPECT_EQ(data.Matrix<int8_t>().NumBlocks(), 2);

  // Another owner keeps the previous holder.
  std::shared_ptr<Object> kept = data.holder;
  data.Allocate<float>();
  EXPECT_TRUE(data.ActivationsAre<float>());
  EXPECT_EQ(data.Matrix<float>().NumBlocks(), 0);
  // The static_cast does no type check; it is valid because kept still points to the holder made
  // by the int8_t allocation.
  EXPECT_EQ(static_cast<MatrixHolder<int8_t>*>(kept.get())->matrix.NumBlocks(),
            2);
}

TEST(ActivationDataDeathTest, WrongOrMissingHolder) {
  ActivationData data;
  EXPECT_DEATH(data.Matrix<float>(), "'matrix_ref' Must be non NULL");
  data.Allocate<uint8_t>();
  EXPECT_DEATH(data.MutableMatrix<int8_t>(), "'matrix_ref' Must be non NULL");
}

TEST(DequantizeActivationsTest, SignednessAndScale) {
  std::vector<float> out;
  const int8_t signed_values[] = {-128, -1, 127};
  DequantizeActivations(signed_values, 3, &out, 0.5f);
  EXPECT_EQ(out, (std::vector<float>{-256, -2, 254}));
  // Read as signed, the byte 255 would be -1 and give -2; the expected 510 shows it is widened as
  // unsigned.
  const uint8_t unsigned_values[] = {255, 128, 0};
  DequantizeActivations(unsigned_values, 3, &out, 0.5f);
  EXPECT_EQ(out, (std::vector<float>{510, 256, 0}));
  const int32_t wide[] = {-7};
  DequantizeActivations(wide, 1, &out, 2.0f);
  EXPECT_EQ(out, (std::vector<float>{-3.5f}));
}

TEST(DequantizeActivationsDeathTest, FatalChecks) {
  std::vector<float> out;
  const float values[] = {1};
  EXPECT_DEATH(DequantizeActivations(values, 1, &out, 0.0f),
               "Check failed: scale > 0.0f \\(0 vs\\. 0\\)");
  // The element type is spelled out because T cannot be deduced from nullptr.
  EXPECT_DEATH(DequantizeActivations<float>(nullptr, 1, &out, 1.0f),
               "'buffer' Must be non NULL");
  EXPECT_DEATH(DequantizeActivations(values, 1, nullptr, 1.0f),
               "'output' Must be non NULL");
}

}  // namespace
}  // namespace vesko
