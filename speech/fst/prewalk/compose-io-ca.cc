// The stored composition whose second FST is a compact acceptor, compiled here
// once and registered for the generic FST reader.
#include "speech/fst/prewalk/compose-io.h"

namespace nlp_fst {

template class ComposeIOFst<ComposeIoMatcher1, SortedMatcher<StdCompactAcceptorFst>,
                            ComposeIoFilter<SortedMatcher<StdCompactAcceptorFst>>, ComposeIoStateTable,
                            ComposeIoCacheStore, prewalk_compose_ca>;

namespace {

Fst<StdArc>* ReadPrewalkComposeCa(std::istream& strm, const FstReadOptions& opts) {
  return PrewalkComposeCaFst::Read(strm, opts);
}

// The first registration of a name stays in force.
const GenericRegisterer<FstRegister<StdArc>> prewalk_compose_ca_registerer(
    PrewalkComposeCaFst().Type(),
    FstRegisterEntry<StdArc>(&ReadPrewalkComposeCa, &PrewalkComposeCaFst::Convert));

}  // namespace
}  // namespace nlp_fst
