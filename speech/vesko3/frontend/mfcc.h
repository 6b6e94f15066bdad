// The MFCC composite streams. vesko::Mfcc builds, inside itself, the chain
// framer -> window -> FFT -> filter bank -> cepstrum and, when its params hold
// EnergyParams, an energy stream over the framer's output joined after the
// cepstrum. vesko::MfccFrontend puts a delta stacker of order 2 behind an
// Mfcc. Both read the component messages of the params they are given and
// name their inner streams after themselves ("<name>_framer", ...). Connect
// goes to the first inner stream and Read to the last.
#ifndef SPEECH_VESKO3_FRONTEND_MFCC_H_
#define SPEECH_VESKO3_FRONTEND_MFCC_H_

#include <memory>

#include "speech/common/status.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/pipeline/stream.h"

namespace vesko {

// The inner streams of a composite: Connect reaches first, Read last.
class MfccCompositeBase : public InputStream {
 public:
  Res Read(ObjectPtr* out) override;
  Res Connect(std::shared_ptr<InputStream> input) override;

 protected:
  // Names the inner stream after this one, gives it the resource manager
  // and initialises it with params.
  Res InitInner(InputStream* inner, const char* suffix, const Params& params);

  std::shared_ptr<InputStream> first_;
  std::shared_ptr<InputStream> last_;
};

class Mfcc : public MfccCompositeBase {
 public:
  Res Init(const Params& params) override;
};

class MfccFrontend : public MfccCompositeBase {
 public:
  Res Init(const Params& params) override;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_FRONTEND_MFCC_H_
