// nlp_fst: the engine's FST namespace. It sees all of OpenFst and adds the
// engine's own FST types, arcs and helpers.
#ifndef SPEECH_PORTABLE_FST_NLP_FST_H_
#define SPEECH_PORTABLE_FST_NLP_FST_H_

#include "base/logging.h"  // before any OpenFst header: takes its macros over
// OpenFst keeps its FST type registry in function-local statics of header
// templates. Under the build's hidden visibility each library would get a
// private, empty copy and never see the types libfst* register at load, so
// OpenFst is included with default visibility and the deliverables export
// those statics. Include OpenFst only through this header.
#pragma GCC visibility push(default)
#include <fst/fstlib.h>
#include <fst/expander-cache.h>
#include <fst/extensions/ngram/ngram-fst.h>
#include <fst/icu.h>
#pragma GCC visibility pop

namespace nlp_fst {
using namespace ::fst;  // NOLINT: nlp_fst extends OpenFst's namespace
// The engine's own internal helpers live in nlp_fst::internal; declaring it
// here, seeing OpenFst's, keeps nlp_fst::internal::FstImpl and the like
// naming OpenFst's classes also in a unit that declares helpers of its own.
namespace internal {
using namespace ::fst::internal;  // NOLINT: as above
}  // namespace internal
}  // namespace nlp_fst

#include "speech/portable/fst/lattice_arc.h"  // IWYU pragma: export

#endif  // SPEECH_PORTABLE_FST_NLP_FST_H_
