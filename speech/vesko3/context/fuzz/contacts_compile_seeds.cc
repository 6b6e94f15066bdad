// Seeds of the contacts compile fuzzer: recognition contexts with top
// contacts (homophones, punctuation, a missing affinity) and a dynamic class
// of contact names.
#include "fuzz/fuzz_support.h"
#include "speech/common/proto/recognition_context.pb.h"

// Builds two recognition contexts, one per kind of contact source, and serializes each to the
// bytes that the fuzzer parses back. With six contacts and one, both stay under the fuzzer's limit
// of 64, so they reach the compile.
std::vector<fuzz::Seed> fuzz::Seeds() {
  using speech::common::RecognitionContext;
  using speech::common::RequestContext;
  std::vector<Seed> seeds;
  RecognitionContext top;
  RequestContext* contacts = top.add_request_context();
  contacts->set_type(RequestContext::TOP_CONTACTS);
  for (const char* name : {"Ann Lee", "Ann Lee", "Bo", "Dr. Kim-Park", "x y z"}) {
    auto* contact = contacts->mutable_top_contacts_context()->add_top_contact();
    contact->set_name(name);
    contact->set_affinity(0.5f);
  }
  // The affinity stays unset here, beside five contacts that have 0.5.
  contacts->mutable_top_contacts_context()->add_top_contact()->set_name("Noaffinity");
  seeds.emplace_back("top_contacts", top.SerializeAsString());
  RecognitionContext dynamic;
  RequestContext* names = dynamic.add_request_context();
  names->set_type(RequestContext::DYNAMIC_CLASS);
  // The same class type the fuzzer's model is configured with.
  names->mutable_dynamic_class_context()->set_class_type(
      speech::common::RequestContext_DynamicClassContext::CONTACT_NAME);
  names->mutable_dynamic_class_context()->add_instance()->set_value("Kosa Nodi");
  seeds.emplace_back("dynamic_class", dynamic.SerializeAsString());
  return seeds;
}
