// The light part of nlp_fst, for headers that must not pull in all of
// OpenFst: weights, arcs, the heap, symbol tables, mapped files and the I/O
// utilities. Included logging first and with default visibility, for the
// reasons nlp_fst.h gives; include OpenFst only through these headers.
#ifndef SPEECH_PORTABLE_FST_NLP_FST_LIGHT_H_
#define SPEECH_PORTABLE_FST_NLP_FST_LIGHT_H_

#include "base/logging.h"  // before any OpenFst header: takes its macros over
#pragma GCC visibility push(default)
#include <fst/arc.h>
#include <fst/float-weight.h>
#include <fst/heap.h>
#include <fst/mapped-file.h>
#include <fst/symbol-table.h>
#include <fst/util.h>
#include <fst/weight.h>
#pragma GCC visibility pop

namespace nlp_fst {
using namespace ::fst;  // NOLINT: nlp_fst extends OpenFst's namespace
}  // namespace nlp_fst

#endif  // SPEECH_PORTABLE_FST_NLP_FST_LIGHT_H_
