// "MMapLoudsLm16": LOUDS models over 16-bit labels and float costs.
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/resource/mmap_loudslm_resource-inl.h"

namespace vesko {

// Init and the loader are defined in the -inl header, so they are instantiated explicitly here;
// code that includes only the plain header links against these copies.
template class MMapLoudsLm<speech::ShortArc>;
template Res CreateMMapLoudsLm<speech::ShortArc>(const Params&, const Dirs&, MMapLoudsLm16**);

// The factory makes the concrete 16-bit model, which is stored as a const MMapLoudsLmBase.
MMapLoudsLm16ResourceBuilder::MMapLoudsLm16ResourceBuilder()
    : ResourceBuilderBase("MMapLoudsLm16",
                          IndependentFactory<MMapLoudsLm16>(
                              &CreateMMapLoudsLm<speech::ShortArc>)) {}

REGISTER_CLASS(MMapLoudsLm16ResourceBuilder);
REGISTER_CLASS(MMapLoudsLm16RegisteredResourcePrefetcher);

}  // namespace vesko
