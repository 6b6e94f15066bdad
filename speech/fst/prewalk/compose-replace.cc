// The "compose_replace" instance: the left FST is OpenFst's const olabel
// look-ahead FST. Compiled here once; registered for the generic FST reader.
#include "speech/fst/prewalk/compose-replace.h"

namespace nlp_fst {

template class ComposeReplaceFst<StdOLabelLookAheadFst>;

namespace {

using OLabelComposeReplaceFst = ComposeReplaceFst<StdOLabelLookAheadFst>;

Fst<StdArc>* ReadOLabelComposeReplace(std::istream& strm,
                                      const FstReadOptions& opts) {
  return OLabelComposeReplaceFst::Read(strm, opts);
}

// Building a composition from an arbitrary FST is not supported.
Fst<StdArc>* ConvertToOLabelComposeReplace(const Fst<StdArc>&) {
  LOG(FATAL) << "ComposeIoFst::Write: No constructor from Fst<> method for "
             << OLabelComposeReplaceFst::TypeName() << " Fst type";
  return nullptr;
}

// The first registration of a name stays in force.
const GenericRegisterer<FstRegister<StdArc>> olabel_compose_replace_registerer(
    OLabelComposeReplaceFst().Type(),
    FstRegisterEntry<StdArc>(&ReadOLabelComposeReplace,
                             &ConvertToOLabelComposeReplace));

const bool olabel_state_table_getter = RegisterComposeStateTableGetter(
    ComposeReplaceTypeNames<StdOLabelLookAheadFst>::Type(), &ComposeStateTableOf<StdOLabelLookAheadFst>);

}  // namespace
}  // namespace nlp_fst
