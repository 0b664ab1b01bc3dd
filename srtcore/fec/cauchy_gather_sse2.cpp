// Baseline gather kernels (SSE2 is part of every x86-64 processor).
#include "cauchy_gather_impl.h"

namespace cauchy::gather_impl {

const GatherFns kSse2Gather = Entry<Unit<Sse2, ShortUnit>>::fns;

} // namespace cauchy::gather_impl
