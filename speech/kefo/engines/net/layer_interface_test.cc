/*
 * Checks how CreateLayer picks a factory and files the layer by id, how the layer base class
 * handles inputs and sequence length, and that the factory lists are shared per type. The fake
 * factories stamp a tag on the layers they make, so a test can read from the result which factory
 * was chosen. The CreateLayer tests fill lists of their own, so factories registered in the
 * process cannot affect them.
 */
#include "speech/kefo/engines/net/layer_interface.h"

#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "speech/kefo/engines/net/impl/layer_base.h"

namespace kefo {
namespace {

// A layer that only remembers which factory made it.
class FakeLayer : public StatelessLayer {
 public:
  // The leading 2 and 3 are the input and output widths, on which the offsets in the sequence
  // length test depend.
  FakeLayer(const int16_t* ids, int n_ids, int id, int made_by)
      : StatelessLayer(2, 3, ids, n_ids, {}, 1, 0, 1, id), made_by(made_by) {}
  // No test here computes a layer, so the body stays empty.
  void Compute(int, int, const int*, int, int, int, LayerLog*) override {}
  int GetNumComputeStages() override { return 1; }
  const int made_by;
};

// Compatibility and priority are fixed at construction and ignore the configuration, which gives a
// test full control of the choice.
class FakeFactory : public LayerFactory<DnnLayerConfig> {
 public:
  FakeFactory(bool compatible, int priority, int tag)
      : compatible_(compatible), priority_(priority), tag_(tag) {}
  void Create(const DnnLayerConfig&, int, const std::vector<Connection*>&, int, int,
              int layer_id, LayerData** data, LayerInference** inference) override {
    // One object goes out through both pointers. CreateLayer takes ownership through the inference
    // face, so the data face must never be deleted.
    auto* layer = new FakeLayer(nullptr, 0, layer_id, tag_);
    *data = layer;
    *inference = layer;
  }
  bool IsCompatible(const DnnLayerConfig&) override { return compatible_; }
  int Priority() override { return priority_; }

 private:
  bool compatible_;
  int priority_;
  int tag_;
};

struct FactoryDesc {
  bool compatible;
  int priority;
};

// The tag (list position) of the factory that made the layer.
int CreateWith(const std::vector<FactoryDesc>& descs, LayerMap* layers, int layer_id = 7) {
  // The list and its factories end with this call, while the layer lives on in *layers; it keeps
  // only a copy of the tag.
  LayerFactoryList<DnnLayerConfig> list;
  for (size_t i = 0; i < descs.size(); ++i) {
    list.Add(std::make_unique<FakeFactory>(descs[i].compatible, descs[i].priority, i));
  }
  DnnLayerConfig config;
  LayerData* data = CreateLayer(list, config, 1, {}, 0, 1, layer_id, layers);
  // The downcast holds because the list contains nothing but FakeFactory objects.
  return static_cast<FakeLayer*>(data)->made_by;
}

TEST(CreateLayerTest, LowestCompatiblePriorityWins) {
  struct Case {
    std::vector<FactoryDesc> descs;
    int chosen;
  };
  // In the second case the best is 3 when the fives arrive: neither is lower than or equal to 3,
  // so their tie goes unnoticed. In the third, the incompatible factory is skipped before its
  // priority is read, so 4 wins over 1.
  const Case cases[] = {
      {{{true, 10}, {true, 5}}, 1},
      {{{true, 3}, {true, 5}, {true, 5}}, 0},  // The tie is behind a better one.
      {{{false, 1}, {true, 4}}, 1},
      {{{true, 4}, {false, 4}}, 0},
  };
  for (const Case& c : cases) {
    // A fresh map for each case, since the same id 7 is used every time and a repeated id is
    // fatal.
    LayerMap layers;
    EXPECT_EQ(CreateWith(c.descs, &layers), c.chosen);
    ASSERT_EQ(layers.count(7), 1u);
    EXPECT_EQ(layers[7]->GetId(), 7);
  }
}

TEST(CreateLayerDeathTest, TiesMissingFactoriesAndRepeatedIdsAreFatal) {
  LayerMap layers;
  // The second 5 equals the best so far and is fatal at once; the 3 behind it is never reached.
  EXPECT_DEATH(CreateWith({{true, 5}, {true, 5}, {true, 3}}, &layers),
               "Found multiple factories with equal priority: 5 for layer with id: 7");
  EXPECT_DEATH(CreateWith({{false, 1}, {false, 2}}, &layers),
               "Unable to find compatible factory for layer with id: 7");
  EXPECT_DEATH(CreateWith({}, &layers), "Unable to find compatible factory for layer with id: 7");
  // Run outside a death check, so that id 4 is really taken when the next call asks for it.
  CreateWith({{true, 1}}, &layers, 4);
  EXPECT_DEATH(CreateWith({{true, 1}}, &layers, 4), "Conflicting layer id exists.");
}

TEST(LayerBaseTest, InputsCountEachConnectionOnce) {
  const int16_t ids[2] = {3, 5};
  FakeLayer layer(ids, 2, 1, 0);
  EXPECT_EQ(layer.GetInputConnectionIds(), (std::vector<int>{3, 5}));
  const float a[6] = {}, b[6] = {};
  layer.SetInput(a, 3);
  // Replaces the input of connection 3. Two calls for two connections are not enough while
  // connection 5 has none.
  layer.SetInput(b, 3);
  EXPECT_FALSE(layer.HasAllInputs());
  layer.SetInput(a, 5);
  EXPECT_TRUE(layer.HasAllInputs());
  layer.ClearInputs();
  EXPECT_FALSE(layer.HasAllInputs());
}

TEST(LayerBaseTest, SequenceLengthKeepsOrReplacesTheOutput) {
  FakeLayer layer(nullptr, 0, 1, 0);  // Construction length 1.
  float* output = layer.GetOutput();
  EXPECT_TRUE(layer.SetSequenceLength(1, false));
  EXPECT_EQ(layer.GetOutput(), output);
  EXPECT_TRUE(layer.SetSequenceLength(4, false));
  EXPECT_NE(layer.GetOutput(), output);
  // One batch slot and 3 units per step put step 3 at offset 9.
  EXPECT_EQ(layer.GetOutputAtTime(3) - layer.GetOutput(), 3 * 3);
  // The whole grown buffer is writable (ASan).
  for (int i = 0; i < 4 * 3; ++i) layer.GetOutput()[i] = 1.0f;
  const float input[8] = {};
  // With an input width of 2, step 2 starts at float 4.
  EXPECT_EQ(layer.GetInputAtTime(input, 2), input + 4);
}

TEST(LayerFactoryListTest, OneListPerTypeFromEveryThread) {
  std::vector<LayerFactoryList<DnnLayerConfig>*> seen(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread writes its own element of a vector sized beforehand, so no lock is needed. t is
    // captured by value because the loop goes on changing it.
    threads.emplace_back([&seen, t] { seen[t] = &LayerFactoryList<DnnLayerConfig>::Get(); });
  }
  for (std::thread& t : threads) t.join();
  for (auto* list : seen) EXPECT_EQ(list, &LayerFactoryList<DnnLayerConfig>::Get());
  // The two lists have unrelated types, so their addresses can only be compared as void pointers.
  EXPECT_NE(static_cast<void*>(&LayerFactoryList<LstmLayerConfig>::Get()),
            static_cast<void*>(&LayerFactoryList<DnnLayerConfig>::Get()));
}

}  // namespace
}  // namespace kefo
