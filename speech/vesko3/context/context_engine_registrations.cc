// Registrations that only the speech engine library links; the phone
// recognizer library registers none of these names.
#include "speech/vesko3/context/ascii_phrase_cleaner.h"
#include "speech/vesko3/context/ascii_text_transformer.h"
#include "speech/vesko3/context/context_aware_model_list.h"
#include "speech/vesko3/context/context_session_resource.h"
#include "speech/vesko3/context/dynamic_class_phrase_extractor.h"
#include "speech/vesko3/context/recognition_context_resource.h"
#include "speech/vesko3/context/twiddler_model.h"
#include "speech/vesko3/core/registry.h"

namespace vesko {

REGISTER_CLASS(ContextSessionResourceBuilder);
REGISTER_CLASS(RecognitionContextResourceResourceBuilder);
REGISTER_CLASS(TwiddlerModelResourceBuilder);
REGISTER_CLASS(ContextAwareModelListResourceBuilder);
REGISTER_CLASS(DynamicClassPhraseExtractorResourceBuilder);
REGISTER_CLASS(AsciiPhraseCleanerResourceBuilder);
REGISTER_CLASS(AsciiTextTransformerResourceBuilder);

}  // namespace vesko
