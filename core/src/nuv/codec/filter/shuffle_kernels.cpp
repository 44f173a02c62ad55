// Picks the shuffle kernels for this CPU once, at first use.
#include "nuv/codec/filter/shuffle_kernels.hpp"

#include <vector>

namespace nuv::codec {

namespace {

std::vector<const ShuffleKernels*> detect() {
  std::vector<const ShuffleKernels*> sets{&kPortableShuffleKernels};
#if defined(__x86_64__)
  sets.push_back(&kSse2ShuffleKernels);  // part of the x86-64 baseline
  __builtin_cpu_init();  // this may run before the constructors that would set it up
  if (__builtin_cpu_supports("avx2")) sets.push_back(&kAvx2ShuffleKernels);
#endif
  return sets;
}

}  // namespace

std::span<const ShuffleKernels* const> runnable_shuffle_kernels() {
  static const std::vector<const ShuffleKernels*> sets = detect();
  return sets;
}

const ShuffleKernels& shuffle_kernels() {
  static const ShuffleKernels& chosen = *runnable_shuffle_kernels().back();
  return chosen;
}

}  // namespace nuv::codec
