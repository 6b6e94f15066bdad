// The compact-left compose-replace instance, compiled here once and
// registered for the generic FST reader.
#include "speech/fst/prewalk/compose-replace-compact.h"

namespace nlp_fst {

template class ComposeReplaceFst<speech::StdUnweightedPackedLabelsCompactConstLookAheadFst>;

namespace {

Fst<StdArc>* ReadCompactComposeReplace(std::istream& strm, const FstReadOptions& opts) {
  return CompactComposeReplaceFst::Read(strm, opts);
}

// Building a composition from an arbitrary FST is not supported.
Fst<StdArc>* ConvertToCompactComposeReplace(const Fst<StdArc>&) {
  LOG(FATAL) << "ComposeIoFst::Write: No constructor from Fst<> method for "
             << CompactComposeReplaceFst::TypeName() << " Fst type";
  return nullptr;
}

// The first registration of a name stays in force.
const GenericRegisterer<FstRegister<StdArc>> compact_compose_replace_registerer(
    CompactComposeReplaceFst().Type(),
    FstRegisterEntry<StdArc>(&ReadCompactComposeReplace, &ConvertToCompactComposeReplace));

const bool compact_state_table_getter = RegisterComposeStateTableGetter(
    ComposeReplaceTypeNames<speech::StdUnweightedPackedLabelsCompactConstLookAheadFst>::Type(), &ComposeStateTableOf<speech::StdUnweightedPackedLabelsCompactConstLookAheadFst>);

}  // namespace
}  // namespace nlp_fst
