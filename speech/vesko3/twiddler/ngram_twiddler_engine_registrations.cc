// Registrations of the n-gram twiddler, which only the speech engine
// library links.
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/twiddler/ngram_twiddler_rescoring_lm.h"
#include "speech/vesko3/twiddler/ngram_twiddler_resource.h"

namespace vesko {

REGISTER_CLASS(NgramTwiddlerSessionResourceBuilder);
REGISTER_CLASS(NgramTwiddlerMapSessionResourceBuilder);

REGISTER_RESCORING_LM_BUILDER(RescoringParams::TWIDDLER_LM,
                              NgramTwiddlerRescoringLmBuilder);

}  // namespace vesko
