#pragma once
// The kernels built for this kind of processor (number_kernel.hpp), each
// defined in its folder: scalar/ on every processor, sse2/, avx2/ and
// avx512/ on x86-64. Each has the same four entries, in a namespace of its
// own under number_runs.
#include "vesk/proxy/numbers/number_kernel.hpp"

namespace vesk::proxy::number_kernels {

extern const NumberKernel scalar;
#if defined(__x86_64__)
extern const NumberKernel sse2;
extern const NumberKernel avx2;
extern const NumberKernel avx512;
#endif

}  // namespace vesk::proxy::number_kernels
