// vesko::DeltaStacker: appends `order` successive regression derivatives to
// each static frame, [x, dx, d2x, ...]. Inside it a copy stream (name
// "_static") feeds a chain of Delta streams ("_delta0", "_delta1", ...) and a
// JoinSelector ("_join") joins the static frames and every derivative; the
// stacker forwards Connect and Close to the copy stream and Read to the join.
#ifndef SPEECH_VESKO3_FRONTEND_DELTA_STACKER_H_
#define SPEECH_VESKO3_FRONTEND_DELTA_STACKER_H_

#include <memory>
#include <string>
#include <vector>

#include "speech/common/status.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/frontend/delta_stacker.pb.h"
#include "speech/vesko3/pipeline/copy_stream.h"
#include "speech/vesko3/pipeline/stream.h"

namespace vesko {

class JoinSelector;

class DeltaStacker : public InputStream {
 public:
  // Builds, initialises and connects the inner streams.
  Res Init(const Params& params) override;
  Res Read(ObjectPtr* out) override;
  Res Close() override;
  Res Connect(std::shared_ptr<InputStream> input) override;

  // The names of the inner streams that are still alive, in build order.
  std::vector<std::string> InnerNames() const;

 private:
  std::shared_ptr<CopyStream> head_;
  std::shared_ptr<JoinSelector> tail_;
  // Every inner stream; the deltas are owned by their downstream streams.
  std::vector<std::weak_ptr<InputStream>> inner_;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_FRONTEND_DELTA_STACKER_H_
