/*
 * Turns a layer list whose layers name their sources into a graph addressed by layer id, the
 * position in the config, and refuses malformed lists. BuildGraph does the work for both entry
 * points and reports failure as text. The constructor keeps the graph and dies on that text, while
 * Validate discards the graph, applies stricter checks and returns a status. The constructor
 * doesn't refuse negative dimensions or cycles, so code that can't rule them out needs Validate
 * first.
 */
#include "speech/vesko3/dnn/neural_net_topology.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "absl/strings/str_cat.h"
#include "base/logging.h"
#include "speech/common/error_codes.h"
#include "speech/common/status.h"
#include "speech/vesko3/dnn/dnn.pb.h"

namespace vesko {
namespace {

using NameMap = std::unordered_map<std::string, size_t>;

// "Check failed: <text> (a vs. b)" when a == b does not hold, else "".
template <typename A, typename B>
std::string FailedEq(const A& a, const B& b, const char* text) {
  // The Impl call returns null when the comparison holds, otherwise a heap string that the
  // unique_ptr frees.
  std::unique_ptr<std::string> failure(base_logging::Check_EQImpl(a, b, text));
  return failure == nullptr ? "" : "Check failed: " + *failure;
}

template <typename A, typename B>
std::string FailedLt(const A& a, const B& b, const char* text) {
  std::unique_ptr<std::string> failure(base_logging::Check_LTImpl(a, b, text));
  return failure == nullptr ? "" : "Check failed: " + *failure;
}

// Sets *id to the layer named name, else returns the failure text.
std::string LookUp(const NameMap& ids, const std::string& name, size_t* id) {
  auto it = ids.find(name);
  if (it == ids.end()) return "Layer not found: " + name;
  *id = it->second;
  return "";
}

// The first layer (in id order) that lies on a cycle of sources, or -1. The
// input layer's sources, which the checks before this one refuse, are left
// out.
int64_t LayerOnCycle(const NeuralNetConfig& config, const NameMap& ids) {
  // Depth-first walk along sources with an explicit stack, so a long chain of layers can't exhaust
  // the call stack. Delays are ignored: a loop through a delayed source counts as a cycle too.
  const int n = config.layer_size();
  // 0: not visited, 1: on the current path, 2: done.
  std::vector<char> state(n, 0);
  struct Entry {
    int layer;
    int next_source;
  };
  for (int start = 1; start < n; ++start) {
    if (state[start] != 0) continue;
    std::vector<Entry> path = {{start, 0}};
    state[start] = 1;
    while (!path.empty()) {
      Entry& top = path.back();
      const NeuralNetLayer& layer = config.layer(top.layer);
      if (top.next_source == layer.source_size()) {
        state[top.layer] = 2;
        path.pop_back();
        continue;
      }
      // The lookup can't throw, because BuildGraph has already resolved each source name. The
      // increment must come before the push_back below, which may reallocate path and leave top
      // dangling.
      const size_t source = ids.at(layer.source(top.next_source++).layer_name());
      if (source == 0) continue;
      // A source still on the path closes a loop. If 1 reads 2 and 2 reads 1, the walk goes 1, 2,
      // then meets 1 in state 1 and returns 1. A source in state 2 is merely shared by several
      // layers.
      if (state[source] == 1) return static_cast<int64_t>(source);
      if (state[source] == 0) {
        state[source] = 1;
        path.push_back({static_cast<int>(source), 0});
      }
    }
  }
  return -1;
}

// Builds the name map and consumer lists of config and runs the checks of
// construction in their order; with refuse_more, then also refuses negative
// dimensions and cycles. Returns the first failure's text, or "".
std::string BuildGraph(const NeuralNetConfig& config, bool refuse_more,
                       NameMap* ids, std::vector<std::vector<size_t>>* next) {
  // Must come first: with no layers, layer(0) would be out of range and num_layers - 1 would wrap
  // around.
  if (config.layer_size() == 0) {
    return "Check failed: config_.layer_size() > 0 (0 vs. 0)";
  }
  const size_t num_layers = config.layer_size();
  for (size_t i = 0; i < num_layers; ++i) {
    const std::string& name = config.layer(i).layer_name();
    // emplace keeps the earlier entry, so names a, b, a report layers 0 and 2. It also means ids
    // has to be empty on entry.
    auto [it, inserted] = ids->emplace(name, i);
    if (!inserted) {
      return absl::StrCat("Duplicate layer name: ", name, " found in layers ",
                          it->second, " and ", i);
    }
  }
  next->assign(num_layers, {});
  // Starts at 1, so layer 0 is never recorded as a consumer. Consumer ids come out ascending, and
  // a layer that lists one source twice appears twice in that source's list.
  for (size_t j = 1; j < num_layers; ++j) {
    for (const NeuralNetLayerSource& source : config.layer(j).source()) {
      size_t source_id = 0;
      std::string failure = LookUp(*ids, source.layer_name(), &source_id);
      if (failure.empty()) {
        failure = FailedLt(source_id, next->size(),
                           "source_id < layer_next_.size()");
      }
      if (!failure.empty()) return failure;
      (*next)[source_id].push_back(j);
    }
  }
  for (size_t k = 0; k < num_layers; ++k) {
    const NeuralNetLayer& layer = config.layer(k);
    size_t id = 0;
    std::string failure = LookUp(*ids, layer.layer_name(), &id);
    if (failure.empty()) {
      failure = FailedEq(k, id, "k == NameToId(config_.layer(k).layer_name())");
    }
    if (!failure.empty()) return failure;
    int64_t sum = 0;
    for (const NeuralNetLayerSource& source : layer.source()) {
      size_t source_id = 0;
      failure = LookUp(*ids, source.layer_name(), &source_id);
      if (!failure.empty()) return failure;
      // Inputs are concatenated in size: sources with outputs 40 and 20 require an input dimension
      // of 60. A repeated source counts each time.
      sum += config.layer(source_id).output_dimension();
    }
    if (sum != layer.input_dimension()) {
      return absl::StrCat("Wrong input dimension in layer: ",
                          layer.layer_name(), ", ", sum,
                          " != ", layer.input_dimension());
    }
  }
  const NeuralNetLayer& input = config.layer(0);
  // Without sources, layer 0 has sum 0 and a nonzero dimension has already failed above. An
  // explicit 0 is accepted.
  if (input.has_input_dimension() && input.input_dimension() != 0) {
    return "Check failed: !config_.layer(source_id()).has_input_dimension() || "
           "config_.layer(source_id()).input_dimension() == 0";
  }
  std::string failure =
      FailedEq(input.source_size(), 0,
               "config_.layer(source_id()).source_size() == 0");
  if (!failure.empty()) return failure;
  // Each layer except the last needs a consumer; a single-layer net passes, as layer 0 is then
  // also the last.
  for (size_t k = 0; k < num_layers; ++k) {
    if (!(*next)[k].empty()) continue;
    failure = FailedEq(k, num_layers - 1, "k == sink_id()");
    if (!failure.empty()) return failure;
  }
  if (!refuse_more) return "";

  // The sum check alone lets negatives through: outputs 50 and -10 match an input dimension of 40.
  for (const NeuralNetLayer& layer : config.layer()) {
    if (layer.input_dimension() < 0) {
      return absl::StrCat("Negative input dimension in layer: ",
                          layer.layer_name(), ", ", layer.input_dimension());
    }
    if (layer.output_dimension() < 0) {
      return absl::StrCat("Negative output dimension in layer: ",
                          layer.layer_name(), ", ", layer.output_dimension());
    }
  }
  const int64_t on_cycle = LayerOnCycle(config, *ids);
  if (on_cycle >= 0) {
    return "Layer is its own source through a cycle of sources: " +
           config.layer(on_cycle).layer_name();
  }
  return "";
}

}  // namespace

// Keeps the pointer without copying, so config must outlive this object and stay unchanged, or the
// stored ids go stale. HasDelay may run before the graph is built because it reads only config_.
NeuralNetTopology::NeuralNetTopology(const NeuralNetConfig* config)
    : config_(config) {
  if (config_->layer_size() > 0 && HasDelay()) {
    LOG(WARNING) << "Neural net has delayed sources; it cannot be evaluated.";
  }
  const std::string failure =
      BuildGraph(*config_, false, &name_to_id_, &layer_next_);
  if (!failure.empty()) LOG(FATAL) << failure;
}

speech::Status NeuralNetTopology::Validate(const NeuralNetConfig& config) {
  NameMap ids;
  std::vector<std::vector<size_t>> next;
  const std::string failure = BuildGraph(config, true, &ids, &next);
  if (failure.empty()) return speech::Status::OK();
  return speech::Status(INITIALIZATION_ERROR, failure);
}

// Unlike LookUp, an unknown name ends the process.
size_t NeuralNetTopology::NameToId(const std::string& name) const {
  auto it = name_to_id_.find(name);
  if (it == name_to_id_.end()) LOG(FATAL) << "Layer not found: " << name;
  return it->second;
}

// The reference points into this object and is valid only while it lives.
const std::vector<size_t>& NeuralNetTopology::layer_next(
    size_t layer_id) const {
  CHECK_LT(layer_id, layer_next_.size());
  return layer_next_[layer_id];
}

bool NeuralNetTopology::HasDelay() const {
  for (int k = 1; k < config_->layer_size(); ++k) {
    for (const NeuralNetLayerSource& source : config_->layer(k).source()) {
      if (source.has_delay() && source.delay() != 0) return true;
    }
  }
  return false;
}

// Looks at direct, undelayed links only; a path through another layer doesn't count.
bool NeuralNetTopology::IsConnectedToSource(size_t layer_id) const {
  for (const NeuralNetLayerSource& source :
       config_->layer(layer_id).source()) {
    if (source.delay() == 0 && NameToId(source.layer_name()) == source_id()) {
      return true;
    }
  }
  return false;
}

}  // namespace vesko
