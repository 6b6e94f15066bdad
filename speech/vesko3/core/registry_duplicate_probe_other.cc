/*
 * Registers a class name that the probe's main source file registers too.
 */
#include "speech/vesko3/core/registry.h"

namespace vesko {
namespace {
class TestDuplicate : public Object {};
REGISTER_CLASS(TestDuplicate);
}  // namespace
}  // namespace vesko
