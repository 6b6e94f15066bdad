#include "speech/vesko3/frontend/base/join_signal_stream.h"

#include <utility>

#include "base/logging.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/frontend/base/signal.h"

namespace vesko {

JoinSignalStream::~JoinSignalStream() {
  Res res = Close();
  if (res.IsError()) LOG(ERROR) << "Close error: " << res;
}

Res JoinSignalStream::Connect(std::shared_ptr<InputStream> input) {
  inputs_.push_back(std::move(input));
  return Res();
}

Res JoinSignalStream::Close() {
  Res first;
  for (const auto& input : inputs_) {
    Res res = input->Close();
    if (res.IsError() && !first.IsError()) first = res;
  }
  if (first.IsError()) return first;
  inputs_.clear();
  return Res();
}

Res JoinSignalStream::Read(ObjectPtr* out) {
  auto joined = std::make_shared<Joined>();
  joined->values.resize(inputs_.size());
  for (size_t i = 0; i < inputs_.size(); ++i) {
    RETURN_IF_ERROR(inputs_[i]->Read(&joined->values[i]));
  }
  if (inputs_.empty()) {
    *out = std::move(joined);
    return Res();
  }
  joined->set_tag(TagOf(joined->values[0]));
  auto signal = std::dynamic_pointer_cast<const Signal>(joined->values[0]);
  for (size_t i = 1; i < inputs_.size(); ++i) {
    const auto* maybe_signal =
        dynamic_cast<const Signal*>(joined->values[i].get());
    if (signal != nullptr) {
      CHECK(maybe_signal != NULL)
          << "The first input (0)" << " aka " << inputs_[0]->name()
          << " to this stream emitted a Signal, " << *signal << " but input "
          << i << " aka " << inputs_[i]->name()
          << " emitted a non-Signal at the same time.";
      CHECK_EQ(*signal, *maybe_signal)
          << "The first input (0)" << " aka " << inputs_[0]->name()
          << " to this stream emitted a Signal, " << *signal << " but input "
          << i << " aka " << inputs_[i]->name() << " emitted a different Signal "
          << *maybe_signal << " at the same time.";
    } else if (maybe_signal != nullptr) {
      CHECK_EQ(i, 0) << "Preceding inputs to this stream emitted non-Signals "
                        "at this "
                     << "timestep, but input " << i << " emitted a Signal: "
                     << *maybe_signal;
    }
  }
  if (signal != nullptr) {
    *out = std::move(signal);
  } else {
    *out = std::move(joined);
  }
  return Res();
}

REGISTER_CLASS(JoinSignalStream);

}  // namespace vesko
