// OpenFst's FST archives (readers, writers and the string table format),
// beside nlp_fst.h and with the same include order and visibility.
#ifndef SPEECH_PORTABLE_FST_NLP_FAR_H_
#define SPEECH_PORTABLE_FST_NLP_FAR_H_

#include "speech/portable/fst/nlp_fst.h"
#pragma GCC visibility push(default)
#include <fst/extensions/far/far.h>
#include <fst/extensions/far/sttable.h>
#pragma GCC visibility pop

#endif  // SPEECH_PORTABLE_FST_NLP_FAR_H_
