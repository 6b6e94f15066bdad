// nlp_fst: the engine's FST namespace. It sees all of OpenFst and adds the
// engine's own FST types, arcs and helpers.
#ifndef SPEECH_PORTABLE_FST_NLP_FST_H_
#define SPEECH_PORTABLE_FST_NLP_FST_H_

#include "base/logging.h"  // before any OpenFst header: takes its macros over
#include <fst/fstlib.h>

namespace nlp_fst {
using namespace ::fst;  // NOLINT: nlp_fst extends OpenFst's namespace
}  // namespace nlp_fst

#include "speech/portable/fst/lattice_arc.h"  // IWYU pragma: export

#endif  // SPEECH_PORTABLE_FST_NLP_FST_H_
