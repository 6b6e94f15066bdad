// The stored composition whose second FST is a relabeled compact acceptor, compiled here
// once and registered for the generic FST reader.
#include "speech/fst/prewalk/compose-io.h"

namespace nlp_fst {

template class ComposeIOFst<ComposeIoMatcher1, SortedMatcher<StdCompactRelabeledAcceptorFst>,
                            ComposeIoFilter<SortedMatcher<StdCompactRelabeledAcceptorFst>>, ComposeIoStateTable,
                            ComposeIoCacheStore, prewalk_compose_cra>;

namespace {

Fst<StdArc>* ReadPrewalkComposeCra(std::istream& strm, const FstReadOptions& opts) {
  return PrewalkComposeCraFst::Read(strm, opts);
}

// The first registration of a name stays in force.
const GenericRegisterer<FstRegister<StdArc>> prewalk_compose_cra_registerer(
    PrewalkComposeCraFst().Type(),
    FstRegisterEntry<StdArc>(&ReadPrewalkComposeCra, &PrewalkComposeCraFst::Convert));

}  // namespace
}  // namespace nlp_fst
