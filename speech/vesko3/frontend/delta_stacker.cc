/*
 * Builds a small graph of streams in Init and then only forwards to its two ends: input enters at
 * the head, and reads pull from the tail through the derivatives. Init must succeed before
 * Connect, and Connect must come before reading.
 */
#include "speech/vesko3/frontend/delta_stacker.h"

#include <cstdint>
#include <vector>

#include "absl/strings/str_cat.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/frontend/delta.h"
#include "speech/vesko3/frontend/join_selector.h"

namespace vesko {
namespace {

// Bounds the inner chain of a misconfigured stacker.
constexpr uint32_t kMaxOrder = 1024;

}  // namespace

Res DeltaStacker::Init(const Params& params) {
  // The old graph goes first, so after a failed Init both ends are null and Read and Connect
  // report an error instead of using stale streams.
  head_.reset();
  tail_.reset();
  inner_.clear();
  const uint32_t order = params.GetExtension(DeltaStackerParams::id).order();
  if (order > kMaxOrder) {
    return Res(INITIALIZATION_ERROR,
               absl::StrCat(name(), ": order ", order, " exceeds ", kMaxOrder,
                            "."));
  }
  Params p = params;
  p.MutableExtension(DeltaParams::id);
  if (!p.HasExtension(JoinSelectorParams::id)) {
    JoinSelectorParams* join = p.MutableExtension(JoinSelectorParams::id);
    // The join needs one range for each input, the static frames plus each derivative, so order 2
    // gives 3. Ranges supplied by the caller are kept, and their number is not compared with the
    // order here.
    for (uint32_t i = 0; i <= order; ++i) join->add_range();
  }

  auto head = std::make_shared<CopyStream>();
  head->set_name(name() + "_static");
  head->SetResourceManager(GetResourceManager());
  RETURN_IF_ERROR(head->Init(p));

  std::vector<std::shared_ptr<Delta>> deltas;
  std::shared_ptr<InputStream> previous = head;
  for (uint32_t i = 0; i < order; ++i) {
    auto delta = std::make_shared<Delta>();
    delta->set_name(absl::StrCat(name(), "_delta", i));
    delta->SetResourceManager(GetResourceManager());
    RETURN_IF_ERROR(delta->Init(p));
    // A tee is needed because each stream but the last derivative has two readers, the next Delta
    // and the join.
    RETURN_IF_ERROR(ConnectThroughTee(previous, delta));
    deltas.push_back(delta);
    previous = delta;
  }

  auto tail = std::make_shared<JoinSelector>();
  tail->set_name(name() + "_join");
  tail->SetResourceManager(GetResourceManager());
  RETURN_IF_ERROR(tail->Init(p));
  // The order of these connections is the order of the blocks in the output frame and of the
  // ranges applied to them: static first, then rising derivatives.
  RETURN_IF_ERROR(ConnectThroughTee(head, tail));
  for (const auto& delta : deltas) RETURN_IF_ERROR(ConnectThroughTee(delta, tail));

  inner_.push_back(head);
  inner_.insert(inner_.end(), deltas.begin(), deltas.end());
  inner_.push_back(tail);
  // The members are set only once every step has succeeded. The local references to the deltas end
  // with this function; from then on the graph is held from tail_ upstream.
  head_ = std::move(head);
  tail_ = std::move(tail);
  return Res();
}

std::vector<std::string> DeltaStacker::InnerNames() const {
  std::vector<std::string> names;
  for (const auto& weak : inner_) {
    if (auto stream = weak.lock()) names.push_back(stream->name());
  }
  return names;
}

Res DeltaStacker::Read(ObjectPtr* out) {
  if (tail_ == nullptr) {
    return Res(INITIALIZATION_ERROR, name() + ": read before a successful Init.");
  }
  return tail_->Read(out);
}

Res DeltaStacker::Close() {
  // Closing without a built graph succeeds, unlike reading or connecting.
  if (head_ == nullptr) return Res();
  return head_->Close();
}

Res DeltaStacker::Connect(std::shared_ptr<InputStream> input) {
  if (head_ == nullptr) {
    return Res(INITIALIZATION_ERROR,
               name() + ": connected before a successful Init.");
  }
  return head_->Connect(std::move(input));
}

REGISTER_CLASS(DeltaStacker);

}  // namespace vesko
