/*
 * Builds MFCC chains inside a single stream, so that a caller connects one input and reads one
 * output. Each Init creates and initialises the inner streams, connects them, and only at the very
 * end stores the head in first_ and the tail in last_. Connect and Read forward to those two and
 * fail while they are null, so a successful Init has to come first. MfccFrontend nests a whole
 * Mfcc as its head.
 */
#include "speech/vesko3/frontend/mfcc.h"

#include <utility>

#include "speech/common/error_codes.h"
#include "speech/vesko3/api/recognizer_session_params.pb.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/frontend/cepstrum.h"
#include "speech/vesko3/frontend/delta_stacker.h"
#include "speech/vesko3/frontend/energy.h"
#include "speech/vesko3/frontend/fft.h"
#include "speech/vesko3/frontend/filter_bank.h"
#include "speech/vesko3/frontend/framer.h"
#include "speech/vesko3/frontend/join_selector.h"
#include "speech/vesko3/frontend/window.h"

namespace vesko {

Res MfccCompositeBase::Read(ObjectPtr* out) {
  if (last_ == nullptr) {
    return Res(INITIALIZATION_ERROR, name() + ": read before a successful Init.");
  }
  return last_->Read(out);
}

Res MfccCompositeBase::Connect(std::shared_ptr<InputStream> input) {
  if (first_ == nullptr) {
    return Res(INITIALIZATION_ERROR,
               name() + ": connected before a successful Init.");
  }
  return first_->Connect(std::move(input));
}

Res MfccCompositeBase::InitInner(InputStream* inner, const char* suffix,
                               const Params& params) {
  // The name must be set before Init so that errors carry it: an Mfcc named fe_mfcc reports a
  // window failure as fe_mfcc_window.
  inner->set_name(name() + suffix);
  inner->SetResourceManager(GetResourceManager());
  return inner->Init(params);
}

// Works on a copy, and messages the caller filled in keep their values. EnergyParams is not added
// here, because its mere presence switches the energy stream on in JoinEnergy.
Params MfccCompositeBase::WithSpectralDefaults(const Params& params) {
  Params p = params;
  p.MutableExtension(FramerParams::id);
  p.MutableExtension(WindowParams::id);
  p.MutableExtension(FftParams::id);
  p.MutableExtension(FilterBankParams::id);
  return p;
}

// The first failure ends the setup and leaves front partly filled, so front is usable only after
// success.
Res MfccCompositeBase::InitSpectralFront(const Params& params, SpectralFront* front) {
  front->framer = std::make_shared<Framer>();
  RETURN_IF_ERROR(InitInner(front->framer.get(), "_framer", params));
  front->window = std::make_shared<Window>();
  RETURN_IF_ERROR(InitInner(front->window.get(), "_window", params));
  front->fft = std::make_shared<Fft>();
  RETURN_IF_ERROR(InitInner(front->fft.get(), "_fft", params));
  front->bank = std::make_shared<FilterBank>();
  return InitInner(front->bank.get(), "_fb", params);
}

// The filter bank stays unconnected here; Mfcc::Init attaches it to the FFT.
Res MfccCompositeBase::ConnectSpectralFront(const SpectralFront& front) {
  RETURN_IF_ERROR(ConnectThroughTee(front.framer, front.window));
  return ConnectThroughTee(front.window, front.fft);
}

Res MfccCompositeBase::JoinEnergy(const Params& params,
                                  const std::shared_ptr<InputStream>& framer,
                                  const std::shared_ptr<InputStream>& coefficients,
                                  const char* joiner_suffix,
                                  std::shared_ptr<InputStream>* last) {
  if (!params.HasExtension(EnergyParams::id)) return Res();
  auto energy = std::make_shared<Energy>();
  RETURN_IF_ERROR(InitInner(energy.get(), "_energy", params));
  // Starts from empty params, so JoinSelectorParams given by the caller do not reach this joiner.
  // Each range added below belongs to one input.
  Params join_params;
  JoinSelectorParams* join = join_params.MutableExtension(JoinSelectorParams::id);
  join->add_range();
  join->add_range();
  auto joiner = std::make_shared<JoinSelector>();
  RETURN_IF_ERROR(InitInner(joiner.get(), joiner_suffix, join_params));
  // The framer already feeds the window, so this is its second consumer.
  RETURN_IF_ERROR(ConnectThroughTee(framer, energy));
  // Connection order sets the output order: with 13 coefficients the energy becomes the 14th
  // value.
  RETURN_IF_ERROR(ConnectThroughTee(coefficients, joiner));
  RETURN_IF_ERROR(ConnectThroughTee(energy, joiner));
  *last = std::move(joiner);
  return Res();
}

Res Mfcc::Init(const Params& params) {
  // Dropping the old chain first means that a failed second Init leaves the stream unusable
  // instead of still running on the earlier params.
  first_.reset();
  last_.reset();
  Params p = WithSpectralDefaults(params);
  p.MutableExtension(CepstrumParams::id);

  SpectralFront front;
  RETURN_IF_ERROR(InitSpectralFront(p, &front));
  auto cepstrum = std::make_shared<Cepstrum>();
  RETURN_IF_ERROR(InitInner(cepstrum.get(), "_cep", p));

  RETURN_IF_ERROR(ConnectSpectralFront(front));
  RETURN_IF_ERROR(ConnectThroughTee(front.fft, front.bank));
  RETURN_IF_ERROR(ConnectThroughTee(front.bank, cepstrum));
  // Stays the cepstrum unless JoinEnergy replaces it with the joiner.
  std::shared_ptr<InputStream> last = cepstrum;
  RETURN_IF_ERROR(JoinEnergy(p, front.framer, cepstrum, "_cep+energy_joiner", &last));
  first_ = std::move(front.framer);
  last_ = std::move(last);
  return Res();
}

Res MfccFrontend::Init(const Params& params) {
  first_.reset();
  last_.reset();
  Params p = params;
  // Overrides any order the caller set: 13 static values always grow to 39 through two orders of
  // deltas.
  p.MutableExtension(DeltaStackerParams::id)->set_order(2);
  auto mfcc = std::make_shared<Mfcc>();
  RETURN_IF_ERROR(InitInner(mfcc.get(), "_mfcc", p));
  auto stacker = std::make_shared<DeltaStacker>();
  RETURN_IF_ERROR(InitInner(stacker.get(), "_mfcc_d_a", p));
  RETURN_IF_ERROR(ConnectThroughTee(mfcc, stacker));
  first_ = std::move(mfcc);
  last_ = std::move(stacker);
  return Res();
}

// Lets the registry create the streams by class name.
REGISTER_CLASS(Mfcc);
REGISTER_CLASS(MfccFrontend);

}  // namespace vesko
