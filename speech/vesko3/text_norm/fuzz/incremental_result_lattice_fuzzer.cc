// Feeds arbitrary bytes to the phone recognizer's incremental normalization
// stream as the lattice of a preliminary result (with alternates), of a
// partial result (with partial n-best) and of a final result: every read
// ends with OK or an error status, and the rewritten event serialises.
#include <any>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"
#include "speech/portable/fst/nlp_fst.h"
#include "speech/vesko3/api/recognizer_session_params.pb.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/text_norm/identity_runtime_normalizer.h"
#include "speech/vesko3/text_norm/incremental_norm_phone.h"
#include "speech/vesko3/text_norm/normalized_hypothesis_generator_params.pb.h"

namespace {

// One-slot source for the stream under test. Read copies the pointer and leaves the slot filled,
// so reading twice without a Feed between gives the same object again.
class FeedStream : public vesko::InputStream {
 public:
  speech::Res Read(vesko::ObjectPtr* out) override {
    *out = next_;
    return speech::Res();
  }
  void Feed(vesko::ObjectPtr object) { next_ = std::move(object); }

 private:
  vesko::ObjectPtr next_;
};

// Built once on the first input, shared by later ones and never freed, so a run does not pay for
// the tables again.
vesko::ResourceManager* Resources() {
  static vesko::ResourceManager* manager = [] {
    auto* m = new vesko::ResourceManager;
    auto symbols = std::make_shared<nlp_fst::SymbolTable>();
    // Order matters: AddSymbol hands out labels from 0 upwards, so <epsilon> gets 0, <S> 1, a 3
    // and </t> 6, the numbers the seed lattices use.
    for (const char* w : {"<epsilon>", "<S>", "</S>", "a", "b", "<t>", "</t>"}) {
      symbols->AddSymbol(w);
    }
    // std::any keeps the exact type it was given, hence the explicit conversion to a pointer to
    // const before storing.
    m->StoreResource("words", std::any(std::shared_ptr<const nlp_fst::SymbolTable>(symbols)));
    auto annotation = std::make_shared<nlp_fst::SymbolTable>();
    annotation->AddSymbol("<t>");
    m->StoreResource("annotation",
                     std::any(std::shared_ptr<const nlp_fst::SymbolTable>(annotation)));
    m->StoreResource("identity",
                     std::any(std::shared_ptr<const vesko::RuntimeNormalizer>(
                         std::make_shared<vesko::IdentityRuntimeNormalizer>())));
    return m;
  }();
  return manager;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  vesko::Params params;
  auto* own = params.MutableExtension(vesko::IncrementalNormParams::id);
  own->add_normalizer_ref("identity");
  own->set_symbol_table_ref("words");
  own->mutable_alternates_config()->mutable_generator_config()->set_name(
      "NbestAlternatesGenerator");
  auto* generator = params.MutableExtension(vesko::NormalizedHypothesisGeneratorParams::id);
  generator->set_compute_lm_cost_without_rescoring(true);
  generator->set_annotation_symbols_ref("annotation");
  auto* session = params.MutableExtension(vesko::RecognizerSessionParams::id);
  session->set_num_nbest(3);
  session->set_enable_alternates(true);
  session->set_enable_partial_nbest(true);
  // A new stream for each input keeps context from one input out of the next, so a failing input
  // can be replayed alone.
  vesko::IncrementalNorm stream;
  stream.SetResourceManager(Resources());
  // The configuration is fixed and does not depend on the input, so a failure here means the setup
  // is broken, not that the bytes are bad.
  fuzz::Require(stream.Init(params).ok());
  auto feed = std::make_shared<FeedStream>();
  fuzz::Require(stream.Connect(feed).ok());

  vesko::RecognitionEvent preliminary;
  preliminary.set_event_type(vesko::RecognitionEvent::RECOGNITION_PRELIMINARY_RESULT);
  preliminary.mutable_result()->set_lattice_fst(bytes);
  preliminary.mutable_result()->add_hypothesis()->set_text("a b");
  vesko::RecognitionEvent partial_event;
  vesko::PartialPart* part = partial_event.mutable_partial_result()->add_part();
  part->set_text("a");
  part->set_stability(0.5);
  partial_event.mutable_partial_result()->set_lattice_fst(bytes);
  vesko::RecognitionEvent final_event;
  final_event.set_event_type(vesko::RecognitionEvent::RECOGNITION_SUBMIT_RESULT);
  final_event.mutable_result()->set_lattice_fst(bytes);
  // One stream reads all three events in this order, so whatever state the preliminary result
  // leaves behind is there for the partial and the final one.
  for (const vesko::RecognitionEvent* event : {&preliminary, &partial_event, &final_event}) {
    feed->Feed(std::make_shared<vesko::MessageObject<vesko::RecognitionEvent>>(*event));
    vesko::ObjectPtr out;
    const speech::Res status = stream.Read(&out);
    const auto* wrapped =
        dynamic_cast<const vesko::MessageObject<vesko::RecognitionEvent>*>(out.get());
    // Holds on errors too: Read then hands on the event it was fed, so a missing or different
    // object is a failure whatever the status.
    fuzz::Require(wrapped != nullptr);
    if (status.ok()) fuzz::Require(wrapped->message().IsInitialized());
  }
  return 0;
}
