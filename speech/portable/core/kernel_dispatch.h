// speech::KernelDispatch: the choice between a module's baseline table of
// kernel functions and its AVX2/FMA ("wide") table, made once at the first
// call from what the processor supports, with a hook for tests that compare
// the two. Header only.
#ifndef SPEECH_PORTABLE_CORE_KERNEL_DISPATCH_H_
#define SPEECH_PORTABLE_CORE_KERNEL_DISPATCH_H_

#include <atomic>

// SPEECH_WIDE_REGION_BEGIN … SPEECH_WIDE_REGION_END: the functions defined
// between them are compiled for AVX2 and FMA, with GCC and with clang, where
// SPEECH_HAVE_WIDE_KERNELS is defined (x86-64). The code outside keeps the
// baseline instruction set, so a module can hold both tables.
#if defined(__x86_64__) && defined(__GNUC__)
#define SPEECH_HAVE_WIDE_KERNELS 1
#if defined(__clang__)
#define SPEECH_WIDE_REGION_BEGIN                                        \
  _Pragma("clang attribute push(__attribute__((target(\"avx2,fma\"))), \
          apply_to = function)")
#define SPEECH_WIDE_REGION_END _Pragma("clang attribute pop")
#else
#define SPEECH_WIDE_REGION_BEGIN \
  _Pragma("GCC push_options") _Pragma("GCC target(\"avx2,fma\")")
#define SPEECH_WIDE_REGION_END _Pragma("GCC pop_options")
#endif
#endif

// SPEECH_FMA_CLONES: the function is compiled for the baseline instruction
// set and for FMA, and the dynamic loader picks the copy (an ifunc) on
// x86-64. Left out in sanitizer builds: clang's ifunc resolvers run while a
// shared library is relocated, before the sanitizer runtime is ready, and
// crash there.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(SPEECH_SANITIZED_BUILD)
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SPEECH_SANITIZED_BUILD 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SPEECH_SANITIZED_BUILD 1
#endif
#endif
#if defined(__x86_64__) && defined(__GNUC__) && !defined(SPEECH_SANITIZED_BUILD)
#define SPEECH_FMA_CLONES __attribute__((target_clones("fma", "default")))
#else
#define SPEECH_FMA_CLONES
#endif

namespace speech {

// True when the processor runs AVX2 and FMA instructions.
inline bool CpuHasAvx2AndFma() {
#if defined(__x86_64__) && defined(__GNUC__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
  return false;
#endif
}

// Table is a struct of function pointers. Constructed as a namespace-scope
// object, it is constant-initialised, so it may be used from any static
// initialiser.
template <class Table>
class KernelDispatch {
 public:
  // wide is null where the build has no wide kernels.
  constexpr KernelDispatch(const Table* baseline, const Table* wide)
      : baseline_(baseline), wide_(wide) {}

  // The table in use: wide when it is compiled in and the processor supports
  // it, unless a test chose otherwise.
  const Table& Get() {
    const Table* table = active_.load(std::memory_order_relaxed);
    if (table == nullptr) {
      table = wide_ != nullptr && CpuHasAvx2AndFma() ? wide_ : baseline_;
      active_.store(table, std::memory_order_relaxed);
    }
    return *table;
  }

  bool WideActive() { return &Get() == wide_; }

  // Makes the wide (true) or baseline (false) table the one in use for every
  // later call; false, changing nothing, when the wide kernels cannot run
  // here. For tests; not for concurrent use.
  bool UseWideForTesting(bool wide) {
    if (wide && (wide_ == nullptr || !CpuHasAvx2AndFma())) return false;
    active_.store(wide ? wide_ : baseline_, std::memory_order_relaxed);
    return true;
  }

 private:
  const Table* const baseline_;
  const Table* const wide_;
  std::atomic<const Table*> active_{nullptr};
};

}  // namespace speech

#endif  // SPEECH_PORTABLE_CORE_KERNEL_DISPATCH_H_
