/*
 * Implements a stream that reads one object from each input in turn and hands them on as a single
 * tagged vector. Connect fills the input list, Read walks it in order, and a successful Close
 * empties it, after which Read is refused until an input is connected again.
 */
#include "speech/vesko3/pipeline/join_input_stream.h"

#include <utility>

#include "base/logging.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/core/registry.h"

namespace vesko {

JoinInputStream::~JoinInputStream() {
  Res status = Close();
  if (status.IsError()) LOG(ERROR) << "Close error: " << status;
}

Res JoinInputStream::Read(ObjectPtr* out) {
  // A join of no inputs would hand out empty joins for ever.
  if (inputs_.empty()) {
    return Res(INITIALIZATION_ERROR, "Stream '" + name() + "' is not connected.");
  }
  auto joined = std::make_shared<Joined>();
  // Creates a null slot per input, so each Read below can write straight into its place.
  joined->values.resize(inputs_.size());
  for (size_t i = 0; i < inputs_.size(); ++i) {
    // out is set only after the last input has succeeded, so a failed read leaves it untouched.
    Res status = inputs_[i]->Read(&joined->values[i]);
    if (status.IsError()) return status;
  }
  if (!joined->values.empty()) joined->set_tag(TagOf(joined->values[0]));
  *out = std::move(joined);
  return Res::OK();
}

Res JoinInputStream::Close() {
  Res first;
  for (const auto& input : inputs_) {
    Res status = input->Close();
    if (status.IsError() && !first.IsError()) first = status;
  }
  // Returning before clear() keeps the whole list, so a repeated Close closes every input again,
  // including those that succeeded.
  if (first.IsError()) return first;
  inputs_.clear();
  return Res::OK();
}

Res JoinInputStream::Connect(std::shared_ptr<InputStream> input) {
  inputs_.push_back(std::move(input));
  return Res::OK();
}

REGISTER_CLASS(JoinInputStream);

}  // namespace vesko
