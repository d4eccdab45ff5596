// What tests and benchmarks force of the processor's choices (dsp/isa.cpp):
// another kernel variant, another L1 data cache.
#pragma once
#include <cstddef>

#include "dsp/isa.h"
#include "quillon/status.h"

// Forces a variant for the whole process (automatic: the default again, the
// variant QUILLON_ISA names when the processor runs it, else the best one).
// QUILLON_OK, or QUILLON_KERNEL_VARIANT (and nothing changes) when the variant
// is not supported.
quillon_status useKernelVariant(KernelVariant variant);
// Makes levelOneDataCache report bytes, so that the FIR stage makes the choices
// of a processor with another cache (0: the reported size again).
void assumeLevelOneDataCache(std::size_t bytes);
