// "MMapQLoudsLm16": LOUDS models over 16-bit labels and int16 costs, which
// the file's weight scale turns into tropical costs.
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/resource/mmap_loudslm_resource-inl.h"

namespace vesko {

template class MMapLoudsLm<speech::ShortQuantizedArc>;
template Res CreateMMapLoudsLm<speech::ShortQuantizedArc>(const Params&, const Dirs&,
                                                         MMapQLoudsLm16**);

MMapQLoudsLm16ResourceBuilder::MMapQLoudsLm16ResourceBuilder()
    : ResourceBuilderBase("MMapQLoudsLm16",
                          IndependentFactory<MMapQLoudsLm16>(
                              &CreateMMapLoudsLm<speech::ShortQuantizedArc>)) {}

REGISTER_CLASS(MMapQLoudsLm16ResourceBuilder);
REGISTER_CLASS(MMapQLoudsLm16RegisteredResourcePrefetcher);

}  // namespace vesko
