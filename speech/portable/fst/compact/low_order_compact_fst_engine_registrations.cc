// The low-order compact FST types, known to OpenFst's generic reader and to
// fst::Convert in the engine library.
#include "speech/portable/fst/compact/low_order_compactor.h"

namespace nlp_fst {
namespace {

const FstRegisterer<StdLowOrderCompactFst1102> kLowOrder1102Registerer;
const FstRegisterer<StdLowOrderCompactFst1124> kLowOrder1124Registerer;

}  // namespace
}  // namespace nlp_fst
