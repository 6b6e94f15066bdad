// "MMapLoudsLm32": LOUDS models over standard arcs.
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/resource/mmap_loudslm_resource-inl.h"

namespace vesko {

// The image is read as standard arcs, and none of the file's chunks names an arc type, so the
// resource class chosen must match the arcs the file was written with.
template class MMapLoudsLm<nlp_fst::StdArc>;
template Res CreateMMapLoudsLm<nlp_fst::StdArc>(const Params&, const Dirs&, MMapLoudsLm32**);

MMapLoudsLm32ResourceBuilder::MMapLoudsLm32ResourceBuilder()
    : ResourceBuilderBase("MMapLoudsLm32",
                          IndependentFactory<MMapLoudsLm32>(&CreateMMapLoudsLm<nlp_fst::StdArc>)) {}

REGISTER_CLASS(MMapLoudsLm32ResourceBuilder);
REGISTER_CLASS(MMapLoudsLm32RegisteredResourcePrefetcher);

}  // namespace vesko
