// The dynamic-class and contacts model builders; only the speech engine
// library registers them.
#include "speech/vesko3/context/contacts_model.h"
#include "speech/vesko3/context/dynamic_class_model.h"
#include "speech/vesko3/core/registry.h"

namespace vesko {

REGISTER_CLASS(DynamicClassModelResourceBuilder);
REGISTER_CLASS(ContactsModelResourceBuilder);

}  // namespace vesko
