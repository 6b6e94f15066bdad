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

class FilterBank;
class Fft;
class Framer;
class Window;

// The inner streams of a composite: Connect reaches first, Read last.
class MfccCompositeBase : public InputStream {
 public:
  Res Read(ObjectPtr* out) override;
  Res Connect(std::shared_ptr<InputStream> input) override;

 protected:
  // Names the inner stream after this one, gives it the resource manager
  // and initialises it with params.
  Res InitInner(InputStream* inner, const char* suffix, const Params& params);

  // The streams that begin the cepstral front ends.
  struct SpectralFront {
    std::shared_ptr<Framer> framer;
    std::shared_ptr<Window> window;
    std::shared_ptr<Fft> fft;
    std::shared_ptr<FilterBank> bank;
  };
  // params with an empty message for each of FramerParams, WindowParams,
  // FftParams and FilterBankParams that it lacks.
  static Params WithSpectralDefaults(const Params& params);
  // Creates and initialises the framer ("_framer"), window ("_window"), FFT
  // ("_fft") and filter bank ("_fb") with params, in that order.
  Res InitSpectralFront(const Params& params, SpectralFront* front);
  // Connects framer -> window -> FFT.
  static Res ConnectSpectralFront(const SpectralFront& front);
  // When params hold EnergyParams: an energy stream ("_energy") over the
  // framer's output and a joiner (named with joiner_suffix) of both inputs
  // whole, the coefficients then the energy; *last becomes the joiner.
  // Otherwise nothing.
  Res JoinEnergy(const Params& params, const std::shared_ptr<InputStream>& framer,
                 const std::shared_ptr<InputStream>& coefficients,
                 const char* joiner_suffix, std::shared_ptr<InputStream>* last);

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
