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
  inner->set_name(name() + suffix);
  inner->SetResourceManager(GetResourceManager());
  return inner->Init(params);
}

Res Mfcc::Init(const Params& params) {
  first_.reset();
  last_.reset();
  Params p = params;
  p.MutableExtension(FramerParams::id);
  p.MutableExtension(WindowParams::id);
  p.MutableExtension(FftParams::id);
  p.MutableExtension(FilterBankParams::id);
  p.MutableExtension(CepstrumParams::id);
  const bool with_energy = p.HasExtension(EnergyParams::id);

  auto framer = std::make_shared<Framer>();
  RETURN_IF_ERROR(InitInner(framer.get(), "_framer", p));
  auto window = std::make_shared<Window>();
  RETURN_IF_ERROR(InitInner(window.get(), "_window", p));
  auto fft = std::make_shared<Fft>();
  RETURN_IF_ERROR(InitInner(fft.get(), "_fft", p));
  auto bank = std::make_shared<FilterBank>();
  RETURN_IF_ERROR(InitInner(bank.get(), "_fb", p));
  auto cepstrum = std::make_shared<Cepstrum>();
  RETURN_IF_ERROR(InitInner(cepstrum.get(), "_cep", p));

  RETURN_IF_ERROR(ConnectThroughTee(framer, window));
  RETURN_IF_ERROR(ConnectThroughTee(window, fft));
  RETURN_IF_ERROR(ConnectThroughTee(fft, bank));
  RETURN_IF_ERROR(ConnectThroughTee(bank, cepstrum));
  std::shared_ptr<InputStream> last = cepstrum;

  if (with_energy) {
    auto energy = std::make_shared<Energy>();
    RETURN_IF_ERROR(InitInner(energy.get(), "_energy", p));
    // Both inputs whole: the coefficients, then the energy.
    Params join_params;
    JoinSelectorParams* join = join_params.MutableExtension(JoinSelectorParams::id);
    join->add_range();
    join->add_range();
    auto joiner = std::make_shared<JoinSelector>();
    RETURN_IF_ERROR(InitInner(joiner.get(), "_cep+energy_joiner", join_params));
    RETURN_IF_ERROR(ConnectThroughTee(framer, energy));
    RETURN_IF_ERROR(ConnectThroughTee(cepstrum, joiner));
    RETURN_IF_ERROR(ConnectThroughTee(energy, joiner));
    last = joiner;
  }
  first_ = std::move(framer);
  last_ = std::move(last);
  return Res();
}

Res MfccFrontend::Init(const Params& params) {
  first_.reset();
  last_.reset();
  Params p = params;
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

REGISTER_CLASS(Mfcc);
REGISTER_CLASS(MfccFrontend);

}  // namespace vesko
