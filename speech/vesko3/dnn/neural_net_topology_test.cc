/*
 * Checks one table of refused layer graphs against both ways a graph is checked. Validate must
 * return INITIALIZATION_ERROR with the exact text of the entry, and construction must die with
 * that same text, except for the entries only Validate refuses. A second group of tests builds
 * accepted graphs and queries their ids, consumers, delays and first layers, and the last one asks
 * for a layer and a name that do not exist. Configurations are written as protobuf text and stay
 * in a local variable, because the topology keeps only a pointer to them.
 */
#include "speech/vesko3/dnn/neural_net_topology.h"

#include <cstddef>
#include <string>
#include <vector>

#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/dnn/dnn.pb.h"

namespace vesko {
namespace {

NeuralNetConfig ParseConfig(const std::string& text) {
  NeuralNetConfig config;
  // EXPECT rather than ASSERT, because the gtest ASSERT macros return without a value and so do
  // not compile in a function that returns one. A malformed text therefore marks the test as
  // failed, prints the text and carries on.
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &config))
      << text;
  return config;
}

// in (40) → a (40) and b (24) → join (declared) → out.
std::string JoinNet(int join_input) {
  // The layer join takes 40 values from a and 24 from b, so 64 is the matching argument and 63 is
  // one short. Ids follow the order of the text: in 0, a 1, b 2, join 3, out 4.
  return R"(
    layer { layer_name: "in" output_dimension: 40 }
    layer { layer_name: "a" input_dimension: 40 output_dimension: 40
            source { layer_name: "in" } }
    layer { layer_name: "b" input_dimension: 40 output_dimension: 24
            source { layer_name: "in" } }
    layer { layer_name: "join" input_dimension: )" +
         std::to_string(join_input) + R"( output_dimension: 8
            source { layer_name: "a" } source { layer_name: "b" } }
    layer { layer_name: "out" input_dimension: 8 output_dimension: 3
            source { layer_name: "join" } })";
}

// One refused configuration. The name only labels failures in the test output, so a broken entry
// can be found in the loops below.
struct Rejection {
  const char* name;
  std::string config;
  // The exact failure text; construction also reports it when
  // validation_only is false.
  std::string text;
  // True for cycles and negative dimensions, which construction does not look for. The death test
  // has to skip these entries, because EXPECT_DEATH fails when its statement survives.
  bool validation_only;
};

// Each configuration has to get past the other checks to reach the one it is meant for. The
// self-cycle declares 8 inputs for h, 4 from in and 4 from itself, so its sums agree and only the
// cycle is left to refuse. In the same way the layer out after the -3 layer declares 1 input,
// which is -3 + 4. Change a dimension here and the entry may stop with a different text.
std::vector<Rejection> Rejections() {
  // The three entries whose input layer has a source step through successive checks. With 2 source
  // units and no declared input dimension the sum differs, 2 != 0. Declaring 2 makes the sum
  // agree, so the ban on an input dimension answers. A source of 0 units agrees with the missing
  // dimension, so the count of sources answers, 1 vs. 0.
  return {
      {"duplicate name",
       R"(layer { layer_name: "in" output_dimension: 4 }
          layer { layer_name: "h" input_dimension: 4 output_dimension: 4
                  source { layer_name: "in" } }
          layer { layer_name: "h" input_dimension: 4 output_dimension: 2
                  source { layer_name: "h" } })",
       "Duplicate layer name: h found in layers 1 and 2", false},
      {"unknown source",
       R"(layer { layer_name: "in" output_dimension: 4 }
          layer { layer_name: "out" input_dimension: 4 output_dimension: 2
                  source { layer_name: "missing" } })",
       "Layer not found: missing", false},
      {"40 + 24 declared as 63", JoinNet(63),
       "Wrong input dimension in layer: join, 64 != 63", false},
      {"a layer before the last without consumers",
       R"(layer { layer_name: "in" output_dimension: 4 }
          layer { layer_name: "dead" input_dimension: 4 output_dimension: 4
                  source { layer_name: "in" } }
          layer { layer_name: "out" input_dimension: 4 output_dimension: 2
                  source { layer_name: "in" } })",
       "Check failed: k == sink_id() (1 vs. 2)", false},
      {"input layer with a source, no input dimension",
       R"(layer { layer_name: "in" output_dimension: 4
                  source { layer_name: "out" } }
          layer { layer_name: "out" input_dimension: 4 output_dimension: 2
                  source { layer_name: "in" } })",
       "Wrong input dimension in layer: in, 2 != 0", false},
      {"input layer with a source and its dimension",
       R"(layer { layer_name: "in" input_dimension: 2 output_dimension: 4
                  source { layer_name: "out" } }
          layer { layer_name: "out" input_dimension: 4 output_dimension: 2
                  source { layer_name: "in" } })",
       "Check failed: !config_.layer(source_id()).has_input_dimension() || "
       "config_.layer(source_id()).input_dimension() == 0",
       false},
      {"input layer with a source of no units",
       R"(layer { layer_name: "in" output_dimension: 4
                  source { layer_name: "out" } }
          layer { layer_name: "out" input_dimension: 4 output_dimension: 0
                  source { layer_name: "in" } })",
       "Check failed: config_.layer(source_id()).source_size() == 0 "
       "(1 vs. 0)",
       false},
      {"no layers", "", "Check failed: config_.layer_size() > 0 (0 vs. 0)",
       false},
      {"self-cycle",
       R"(layer { layer_name: "in" output_dimension: 4 }
          layer { layer_name: "h" input_dimension: 8 output_dimension: 4
                  source { layer_name: "in" } source { layer_name: "h" } }
          layer { layer_name: "out" input_dimension: 4 output_dimension: 2
                  source { layer_name: "h" } })",
       "Layer is its own source through a cycle of sources: h", true},
      {"two-layer cycle",
       R"(layer { layer_name: "in" output_dimension: 4 }
          layer { layer_name: "a" input_dimension: 8 output_dimension: 4
                  source { layer_name: "in" } source { layer_name: "b" } }
          layer { layer_name: "b" input_dimension: 4 output_dimension: 4
                  source { layer_name: "a" } }
          layer { layer_name: "out" input_dimension: 4 output_dimension: 2
                  source { layer_name: "b" } })",
       "Layer is its own source through a cycle of sources: a", true},
      {"negative output dimension",
       R"(layer { layer_name: "in" output_dimension: 4 }
          layer { layer_name: "h" input_dimension: 4 output_dimension: -3
                  source { layer_name: "in" } }
          layer { layer_name: "out" input_dimension: 1 output_dimension: 2
                  source { layer_name: "h" } source { layer_name: "in" } })",
       "Negative output dimension in layer: h, -3", true},
      {"negative input dimension",
       R"(layer { layer_name: "in" output_dimension: 4 }
          layer { layer_name: "h" input_dimension: -2 output_dimension: 2
                  source { layer_name: "x" } }
          layer { layer_name: "x" input_dimension: 4 output_dimension: -2
                  source { layer_name: "in" } }
          layer { layer_name: "out" input_dimension: 2 output_dimension: 2
                  source { layer_name: "h" } })",
       "Negative input dimension in layer: h, -2", true},
  };
}

TEST(NeuralNetTopologyTest, ValidationRefusesWithTheFatalTexts) {
  for (const Rejection& r : Rejections()) {
    const NeuralNetConfig config = ParseConfig(r.config);
    const speech::Status status = NeuralNetTopology::Validate(config);
    EXPECT_EQ(status.code(), INITIALIZATION_ERROR) << r.name;
    // The whole text is compared, not a part of it, so a changed wording in either path shows up
    // here or in the death test.
    EXPECT_EQ(std::string(status.Message()), r.text) << r.name;
  }
}

// Escapes regex metacharacters, so a death test matches the text exactly.
std::string Literal(const std::string& text) {
  std::string out;
  for (char c : text) {
    // A backslash goes before each metacharacter, so "(1 vs. 2)" becomes "\(1 vs\. 2\)".
    // Unescaped, the parentheses would form a group and the pattern would not match the
    // parentheses in the message.
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) {
      out += '\\';
    }
    out += c;
  }
  return out;
}

TEST(NeuralNetTopologyDeathTest, ConstructionStopsWithTheSameTexts) {
  for (const Rejection& r : Rejections()) {
    if (r.validation_only) continue;
    const NeuralNetConfig config = ParseConfig(r.config);
    // The statement runs in a child process and the pattern is searched for in what the child
    // writes to stderr, so the text may be surrounded by other log output.
    EXPECT_DEATH(NeuralNetTopology topology(&config), Literal(r.text))
        << r.name;
  }
}

TEST(NeuralNetTopologyTest, AcceptedGraphs) {
  {
    const NeuralNetConfig config = ParseConfig(JoinNet(64));
    EXPECT_TRUE(NeuralNetTopology::Validate(config).ok());
    NeuralNetTopology topology(&config);
    EXPECT_EQ(topology.NumLayers(), 5u);
    EXPECT_EQ(topology.sink_id(), 4u);
    EXPECT_EQ(topology.NameToId("join"), 3u);
    // Both a and b read in, and their ids come in the order of the layers.
    EXPECT_EQ(topology.layer_next(0), (std::vector<size_t>{1, 2}));
    EXPECT_TRUE(topology.IsConnectedToSource(1));
    // The layer join reaches the input only through a and b, and an indirect path does not count.
    EXPECT_FALSE(topology.IsConnectedToSource(3));
    EXPECT_FALSE(topology.HasDelay());
  }
  {
    // Delay 2 on the input and delay 0 on another layer: not a first layer.
    const NeuralNetConfig config = ParseConfig(R"(
      layer { layer_name: "in" output_dimension: 4 }
      layer { layer_name: "h" input_dimension: 4 output_dimension: 3
              source { layer_name: "in" } }
      layer { layer_name: "out" input_dimension: 7 output_dimension: 2
              source { layer_name: "in" delay: 2 }
              source { layer_name: "h" delay: 0 } })");
    // The layer out reads 4 + 3 = 7 values: a delay does not change how many values a source
    // contributes.
    EXPECT_TRUE(NeuralNetTopology::Validate(config).ok());
    NeuralNetTopology topology(&config);
    EXPECT_TRUE(topology.HasDelay());
    EXPECT_FALSE(topology.IsConnectedToSource(2));
    EXPECT_TRUE(topology.IsConnectedToSource(1));
  }
  {
    // A source listed twice is consumed twice and counts twice.
    const NeuralNetConfig config = ParseConfig(R"(
      layer { layer_name: "in" output_dimension: 4 }
      layer { layer_name: "out" input_dimension: 8 output_dimension: 2
              source { layer_name: "in" } source { layer_name: "in" } })");
    // The single source layer contributes its 4 units once per listing, hence the declared 8.
    EXPECT_TRUE(NeuralNetTopology::Validate(config).ok());
    NeuralNetTopology topology(&config);
    EXPECT_EQ(topology.layer_next(0), (std::vector<size_t>{1, 1}));
  }
  {
    const NeuralNetConfig config =
        ParseConfig(R"(layer { layer_name: "only" output_dimension: 3 })");
    // A lone layer is input and output at once, so having no consumers is allowed for it and both
    // ids are 0.
    EXPECT_TRUE(NeuralNetTopology::Validate(config).ok());
    NeuralNetTopology topology(&config);
    EXPECT_EQ(topology.source_id(), 0u);
    EXPECT_EQ(topology.sink_id(), 0u);
  }
}

TEST(NeuralNetTopologyDeathTest, QueriesOutsideTheGraph) {
  const NeuralNetConfig config = ParseConfig(JoinNet(64));
  NeuralNetTopology topology(&config);
  EXPECT_DEATH(topology.NameToId("nope"), "Layer not found: nope");
  // The net has five layers with ids 0 to 4, so 5 is the first id out of range. The pattern is
  // escaped by hand here.
  EXPECT_DEATH(topology.layer_next(5),
               "Check failed: layer_id < layer_next_.size\\(\\) \\(5 vs\\. 5\\)");
}

}  // namespace
}  // namespace vesko
