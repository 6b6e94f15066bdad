/*
 * Init turns the configured string into bin values for the binner, and Read passes the parts of
 * each partial result through it. The binner remembers the previous partial result, so what Read
 * returns depends on the events before it. One call of Read may consume several input objects, as
 * it loops past partial results that bring nothing new.
 */
#include "speech/vesko3/decoder/stability_binner_stream.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "absl/strings/str_split.h"
#include "base/logging.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/api/recognizer.pb.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/decoder/stability_binner_params.pb.h"

namespace vesko {

Res StabilityBinnerStream::Init(const Params& params) {
  if (!params.HasExtension(StabilityBinnerParams::id)) {
    LOG(ERROR) << "Must specify StabilityBinnerParams extension";
    return Res(INITIALIZATION_ERROR);
  }
  const StabilityBinnerParams& own = params.GetExtension(StabilityBinnerParams::id);
  std::vector<double> bins;
  for (const std::string& piece :
       std::vector<std::string>(absl::StrSplit(own.bins(), ' ', absl::SkipEmpty()))) {
    // Only spaces separate values, and atof reads as far as it can: "x" gives 0, and "0.5\t0.9" is
    // one piece that gives 0.5.
    bins.push_back(std::atof(piece.c_str()));
  }
  if (bins.empty()) {
    LOG(ERROR) << "Must provide at least one bin in config:\n" << own.DebugString();
    return Res(INITIALIZATION_ERROR);
  }
  binner_.SetBins(bins);
  return Res::OK();
}

Res StabilityBinnerStream::Read(ObjectPtr* out) {
  if (input_stream() == nullptr) {
    return Res(INITIALIZATION_ERROR, "Stream '" + name() + "' is not connected.");
  }
  while (true) {
    ObjectPtr object;
    RETURN_IF_ERROR(input_stream()->Read(&object));
    const auto* wrapped = dynamic_cast<const MessageObject<RecognitionEvent>*>(object.get());
    if (wrapped == nullptr) {
      *out = std::move(object);
      return Res::OK();
    }
    const RecognitionEvent& event = wrapped->message();
    // Cleared before the update, so a partial result in the same event already belongs to the new
    // history.
    if (event.has_result()) binner_.Clear();
    if (!event.has_partial_result()) {
      *out = std::move(object);
      return Res::OK();
    }
    std::vector<std::string> parts;
    std::vector<double> stabilities;
    for (const PartialPart& part : event.partial_result().part()) {
      parts.push_back(part.text());
      // A part without stability reads as 0.
      stabilities.push_back(part.stability());
    }
    // Rewrites both vectors in place; joined parts leave fewer entries than were read.
    const bool changed = binner_.Update(&parts, &stabilities, /*in_place=*/true);
    // An unchanged partial result is dropped: the reader never sees the
    // same binned partial twice in a row.
    if (!changed && !event.has_result()) continue;
    CHECK(parts.size() == stabilities.size());
    // Copies the whole event, so a final result and the other partial fields stay as read.
    auto binned = std::make_unique<RecognitionEvent>(event);
    auto* partial = binned->mutable_partial_result();
    partial->clear_part();
    for (size_t i = 0; i < parts.size(); ++i) {
      PartialPart* part = partial->add_part();
      part->set_text(parts[i]);
      part->set_stability(stabilities[i]);
    }
    *out = std::make_shared<MessageObject<RecognitionEvent>>(std::move(binned));
    return Res::OK();
  }
}

}  // namespace vesko
