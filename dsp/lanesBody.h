// What the vector loop bodies (wav/pcmKernelsBody.h,
// engine/quantize/quantizeKernelsBody.h) share: the registers of the
// width-traits type V (dsp/lanesAvx2.h, dsp/lanesAvx512.h) and their loads.
//
// V holds lanes doubles per register: Doubles; Words holds 2 * lanes 32-bit
// words, Ints lanes of them; Mask marks lanes of Doubles; Counts holds lanes
// 64-bit counters. The registers are vector types of the compiler, so loads,
// stores and plain arithmetic are written here once; V has the rest.
//
// No include guard: each body includes it once, in its file's own namespace.

constexpr int lanes = V::lanes;
using Doubles = V::Doubles;
using Words = V::Words;
using Ints = V::Ints;
using Mask = V::Mask;
using Counts = V::Counts;
// The same registers seen as 32-bit and as 64-bit lanes.
using WordLanes = uint32_t __attribute__((vector_size(sizeof(Words))));
using WideLanes = uint64_t __attribute__((vector_size(sizeof(Words))));
using IntLanes = int32_t __attribute__((vector_size(sizeof(Ints))));

template <typename Register>
Register loadBytes(const void* p) {
    Register x;
    std::memcpy(&x, p, sizeof x);
    return x;
}

template <typename Register>
void storeBytes(void* p, Register x) {
    std::memcpy(p, &x, sizeof x);
}

Doubles broadcast(double x) { return V::broadcast(x); }
