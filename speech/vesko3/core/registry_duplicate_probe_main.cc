// A binary whose two source files register the same class name: loading it
// must stop with the duplicate-registration check before main runs.
#include <cstdio>

#include "speech/vesko3/core/registry.h"

namespace vesko {
namespace {
class TestDuplicate : public Object {};
REGISTER_CLASS(TestDuplicate);
}  // namespace
}  // namespace vesko

int main() {
  std::printf("main reached\n");
  return 0;
}
