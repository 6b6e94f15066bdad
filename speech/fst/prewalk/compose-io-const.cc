// The stored composition whose second FST is a const FST, compiled here
// once and registered for the generic FST reader.
#include "speech/fst/prewalk/compose-io.h"

namespace nlp_fst {

template class ComposeIOFst<ComposeIoMatcher1, SortedMatcher<ConstFst<StdArc, uint32>>,
                            ComposeIoFilter<SortedMatcher<ConstFst<StdArc, uint32>>>, ComposeIoStateTable,
                            ComposeIoCacheStore, prewalk_compose_const>;

namespace {

Fst<StdArc>* ReadPrewalkComposeConst(std::istream& strm, const FstReadOptions& opts) {
  return PrewalkComposeConstFst::Read(strm, opts);
}

// The first registration of a name stays in force.
const GenericRegisterer<FstRegister<StdArc>> prewalk_compose_const_registerer(
    PrewalkComposeConstFst().Type(),
    FstRegisterEntry<StdArc>(&ReadPrewalkComposeConst, &PrewalkComposeConstFst::Convert));

}  // namespace
}  // namespace nlp_fst
