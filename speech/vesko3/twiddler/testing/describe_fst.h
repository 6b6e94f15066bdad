// Test helper: a one-line text of a standard FST, "start=S | 0: l/c>t ... F0 |
// 1: ...", listing each state's arcs in order and its final cost.
#ifndef SPEECH_VESKO3_TWIDDLER_TESTING_DESCRIBE_FST_H_
#define SPEECH_VESKO3_TWIDDLER_TESTING_DESCRIBE_FST_H_

#include <string>

#include "absl/strings/str_format.h"
#include "speech/portable/fst/nlp_fst.h"

namespace vesko {
namespace testing {

inline std::string DescribeFst(const nlp_fst::StdFst& fst) {
  std::string out = absl::StrFormat("start=%d", fst.Start());
  for (nlp_fst::StateIterator<nlp_fst::StdFst> siter(fst); !siter.Done();
       siter.Next()) {
    const int s = siter.Value();
    absl::StrAppendFormat(&out, " | %d:", s);
    for (nlp_fst::ArcIterator<nlp_fst::StdFst> aiter(fst, s); !aiter.Done();
         aiter.Next()) {
      const nlp_fst::StdArc& arc = aiter.Value();
      if (arc.ilabel == arc.olabel) {
        absl::StrAppendFormat(&out, " %d/%g>%d", arc.ilabel, arc.weight.Value(),
                              arc.nextstate);
      } else {
        absl::StrAppendFormat(&out, " %d:%d/%g>%d", arc.ilabel, arc.olabel,
                              arc.weight.Value(), arc.nextstate);
      }
    }
    if (fst.Final(s) != nlp_fst::StdArc::Weight::Zero()) {
      absl::StrAppendFormat(&out, " F%g", fst.Final(s).Value());
    }
  }
  return out;
}

}  // namespace testing
}  // namespace vesko

#endif  // SPEECH_VESKO3_TWIDDLER_TESTING_DESCRIBE_FST_H_
