// The stored composition whose second FST is a vector FST, compiled here
// once and registered for the generic FST reader.
#include "speech/fst/prewalk/compose-io.h"

namespace nlp_fst {

template class ComposeIOFst<ComposeIoMatcher1, SortedMatcher<VectorFst<StdArc>>,
                            ComposeIoFilter<SortedMatcher<VectorFst<StdArc>>>, ComposeIoStateTable,
                            ComposeIoCacheStore, prewalk_compose_vector>;

namespace {

Fst<StdArc>* ReadPrewalkComposeVector(std::istream& strm, const FstReadOptions& opts) {
  return PrewalkComposeVectorFst::Read(strm, opts);
}

// The first registration of a name stays in force.
const GenericRegisterer<FstRegister<StdArc>> prewalk_compose_vector_registerer(
    PrewalkComposeVectorFst().Type(),
    FstRegisterEntry<StdArc>(&ReadPrewalkComposeVector, &PrewalkComposeVectorFst::Convert));

}  // namespace
}  // namespace nlp_fst
