#include "dsp/primitives.h"

#include <cmath>
#include <cstring>
#include <limits>

// Every element is loaded and stored through memcpy. The decoder and encoder
// hand the same memory to these operations under different element types
// (integer words through the float-typed moves, 16-bit results written over the
// 32-bit values they come from), and byte copies are the only accesses the
// language lets alias that freely. The compiler turns them into plain loads and
// stores.

namespace {

template <typename T>
T load(const void* base, int index) {
    T value;
    std::memcpy(&value, static_cast<const unsigned char*>(base) + static_cast<size_t>(index) * sizeof(T), sizeof(T));
    return value;
}

template <typename T>
void store(void* base, int index, T value) {
    std::memcpy(static_cast<unsigned char*>(base) + static_cast<size_t>(index) * sizeof(T), &value, sizeof(T));
}

int32_t saturate32(int64_t value) {
    if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

int16_t saturate16(int64_t value) {
    if (value > std::numeric_limits<int16_t>::max()) return std::numeric_limits<int16_t>::max();
    if (value < std::numeric_limits<int16_t>::min()) return std::numeric_limits<int16_t>::min();
    return static_cast<int16_t>(value);
}

// value * 2^-sf rounded to nearest with ties to even. |value| stays below 2^63,
// and a result beyond the int32 range only needs to keep its sign, because
// every caller saturates it to 32 bits or fewer.
int64_t scaleHalfEven(int64_t value, int sf) {
    if (sf == 0 || value == 0) return value;
    if (sf < 0) {
        int shift = -sf;
        int64_t beyond = int64_t{1} << 40;
        if (shift >= 32 || value >= (int64_t{1} << 31) || value <= -(int64_t{1} << 31))
            return value > 0 ? beyond : -beyond;
        return value * (int64_t{1} << shift);
    }
    if (sf > 62) return 0;
    int64_t quotient = value >> sf;  // floor
    int64_t remainder = value - quotient * (int64_t{1} << sf);
    int64_t half = int64_t{1} << (sf - 1);
    if (remainder > half || (remainder == half && (quotient & 1) != 0)) ++quotient;
    return quotient;
}

// Integral doubles come back unchanged; the rounding is written out so that it
// does not depend on the floating-point environment's rounding direction. It
// works on the magnitude because the fraction of a positive double is exact,
// while x - floor(x) of a small negative x is not.
double roundHalfEven(double x) {
    double magnitude = std::fabs(x);
    double below = std::floor(magnitude);
    double fraction = magnitude - below;
    double rounded = below;
    if (fraction > 0.5 || (fraction == 0.5 && std::fmod(below, 2.0) != 0.0)) rounded = below + 1.0;
    return std::signbit(x) ? -rounded : rounded;
}

int32_t saturateRounded(double rounded) {
    if (std::isnan(rounded)) return 0;
    if (rounded >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    if (rounded <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(rounded);
}

// The hot form of the rounding to int32: the truncation of a magnitude below
// 2^32 is exact and independent of the rounding direction, and so is the
// fraction left over, so ties go to even without any library call.
// Written without branches so that the loop around it vectorises: the
// magnitude is clamped below 2^31 before the truncation, and the one value
// the clamp loses (a negative beyond -2^31 + 0.5) is restored at the end. NaN gives 0.
int32_t roundToInt32(double x) {
    double magnitude = std::fabs(x);
    magnitude = magnitude < 2147483647.0 ? magnitude : 2147483647.0;
    magnitude = x == x ? magnitude : 0.0;
    auto whole = static_cast<int32_t>(magnitude);
    double fraction = magnitude - static_cast<double>(whole);
    whole += (fraction > 0.5) | ((fraction == 0.5) & (whole & 1));
    int32_t rounded = x < 0.0 ? -whole : whole;
    return x <= -2147483647.5 ? std::numeric_limits<int32_t>::min() : rounded;
}

// One step of a 32-bit permuted congruential generator: the state runs through
// all 2^32 values, and the output permutation hides the weak low bits of the
// congruential state.
uint32_t nextRandom(uint32_t* state) {
    uint32_t old = *state;
    *state = old * 747796405u + 2891336453u;
    uint32_t word = ((old >> ((old >> 28u) + 4u)) ^ old) * 277803737u;
    return (word >> 22u) ^ word;
}

// A draw of 0 ... span - 1 without bias: the multiply maps 32 random bits onto
// the span, and the few low products that would favour some values are redrawn.
uint32_t drawBelow(uint32_t span, uint32_t* state) {
    uint64_t product = uint64_t{nextRandom(state)} * span;
    uint32_t low = static_cast<uint32_t>(product);
    if (low < span) {
        uint32_t threshold = (0u - span) % span;
        while (low < threshold) {
            product = uint64_t{nextRandom(state)} * span;
            low = static_cast<uint32_t>(product);
        }
    }
    return static_cast<uint32_t>(product >> 32);
}

template <typename T>
quillon_status deinterleave(const void* src, int channels, int len, void* const dst[]) {
    if (!src || !dst) return QUILLON_BAD_ARGUMENT;
    if (len <= 0 || channels <= 0) return QUILLON_BAD_ARGUMENT;
    for (int c = 0; c < channels; ++c)
        if (!dst[c]) return QUILLON_BAD_ARGUMENT;
    if (channels == 1) {
        std::memmove(dst[0], src, static_cast<size_t>(len) * sizeof(T));
        return QUILLON_OK;
    }
    for (int c = 0; c < channels; ++c)
        for (int k = 0; k < len; ++k) store<T>(dst[c], k, load<T>(src, k * channels + c));
    return QUILLON_OK;
}

template <typename T>
quillon_status interleave(const void* const src[], int channels, int len, void* dst) {
    if (!src || !dst) return QUILLON_BAD_ARGUMENT;
    if (len <= 0 || channels <= 0) return QUILLON_BAD_ARGUMENT;
    for (int c = 0; c < channels; ++c)
        if (!src[c]) return QUILLON_BAD_ARGUMENT;
    if (channels == 1) {
        std::memmove(dst, src[0], static_cast<size_t>(len) * sizeof(T));
        return QUILLON_OK;
    }
    for (int c = 0; c < channels; ++c)
        for (int k = 0; k < len; ++k) store<T>(dst, k * channels + c, load<T>(src[c], k));
    return QUILLON_OK;
}

}  // namespace

quillon_status ippsCopy_32f(const void* src, void* dst, int len) {
    if (!src || !dst) return QUILLON_BAD_ARGUMENT;
    if (len <= 0) return QUILLON_BAD_ARGUMENT;
    std::memmove(dst, src, static_cast<size_t>(len) * 4);
    return QUILLON_OK;
}

quillon_status ippsConvert_16s32f_Sfs(const int16_t* src, float* dst, int len, int sf) {
    if (!src || !dst) return QUILLON_BAD_ARGUMENT;
    if (len <= 0) return QUILLON_BAD_ARGUMENT;
    // A power of two multiplies exactly, and the product is rounded once, as ldexp
    // would; only a scale beyond the float range needs ldexp itself.
    float scale = std::ldexp(1.0f, -sf);
    bool plainScale = std::isfinite(scale) && scale != 0.0f;
    for (int k = 0; k < len; ++k) {
        float value = static_cast<float>(load<int16_t>(src, k));
        store<float>(dst, k, plainScale ? value * scale : std::ldexp(value, -sf));
    }
    return QUILLON_OK;
}

quillon_status ippsConvert_32s64f_Sfs(const int32_t* src, double* dst, int len, int sf) {
    if (!src || !dst) return QUILLON_BAD_ARGUMENT;
    if (len <= 0) return QUILLON_BAD_ARGUMENT;
    double scale = std::ldexp(1.0, -sf);
    bool plainScale = std::isfinite(scale) && scale != 0.0;
    for (int k = 0; k < len; ++k) {
        double value = static_cast<double>(load<int32_t>(src, k));
        store<double>(dst, k, plainScale ? value * scale : std::ldexp(value, -sf));
    }
    return QUILLON_OK;
}

quillon_status ippsConvert_32f64f(const float* src, double* dst, int len) {
    if (!src || !dst) return QUILLON_BAD_ARGUMENT;
    if (len <= 0) return QUILLON_BAD_ARGUMENT;
    for (int k = 0; k < len; ++k) store<double>(dst, k, static_cast<double>(load<float>(src, k)));
    return QUILLON_OK;
}

quillon_status ippsConvert_64f32s_Sfs(const double* src, int32_t* dst, int len, int roundMode, int sf) {
    if (!src || !dst) return QUILLON_BAD_ARGUMENT;
    if (len <= 0) return QUILLON_BAD_ARGUMENT;
    if (roundMode != 0 && roundMode != 1) return QUILLON_BAD_ARGUMENT;
    double scale = std::ldexp(1.0, -sf);
    bool plainScale = std::isfinite(scale) && scale != 0.0;
    if (plainScale && roundMode == 1) {
        for (int k = 0; k < len; ++k) store<int32_t>(dst, k, roundToInt32(load<double>(src, k) * scale));
        return QUILLON_OK;
    }
    for (int k = 0; k < len; ++k) {
        double x = load<double>(src, k);
        x = plainScale ? x * scale : std::ldexp(x, -sf);
        double rounded = roundMode == 1 ? roundHalfEven(x) : std::trunc(x);
        store<int32_t>(dst, k, saturateRounded(rounded));
    }
    return QUILLON_OK;
}

quillon_status ippsConvert_32s16s_Sfs(const int32_t* src, int16_t* dst, int len, int sf) {
    if (!src || !dst) return QUILLON_BAD_ARGUMENT;
    if (len <= 0) return QUILLON_BAD_ARGUMENT;
    // Ascending order: element k is read from bytes 4k..4k+3 before bytes 2k..2k+1
    // are written, so an in-place narrowing never overtakes its source.
    if (sf > 0 && sf < 31) {
        // The floor quotient of an int32 by 2^sf, plus one when the remainder passes half.
        const int32_t half = int32_t{1} << (sf - 1);
        const int32_t mask = (int32_t{1} << sf) - 1;
        for (int k = 0; k < len; ++k) {
            int32_t value = load<int32_t>(src, k);
            int32_t quotient = value >> sf;  // floor
            int32_t remainder = value & mask;
            quotient += (remainder > half) | ((remainder == half) & (quotient & 1));
            quotient = quotient > 32767 ? 32767 : quotient;
            store<int16_t>(dst, k, static_cast<int16_t>(quotient < -32768 ? -32768 : quotient));
        }
        return QUILLON_OK;
    }
    for (int k = 0; k < len; ++k) {
        int32_t value = load<int32_t>(src, k);
        store<int16_t>(dst, k, saturate16(scaleHalfEven(value, sf)));
    }
    return QUILLON_OK;
}

quillon_status ippsAdd_32s_ISfs(const int32_t* src, int32_t* srcDst, int len, int sf) {
    if (!src || !srcDst) return QUILLON_BAD_ARGUMENT;
    if (len <= 0) return QUILLON_BAD_ARGUMENT;
    if (sf == 0) {
        // A wrapped sum differs in sign from both operands exactly when it overflowed.
        for (int k = 0; k < len; ++k) {
            int32_t a = load<int32_t>(srcDst, k);
            int32_t b = load<int32_t>(src, k);
            auto sum = static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
            int32_t limit = a < 0 ? std::numeric_limits<int32_t>::min() : std::numeric_limits<int32_t>::max();
            store<int32_t>(srcDst, k, ((a ^ sum) & (b ^ sum)) < 0 ? limit : sum);
        }
        return QUILLON_OK;
    }
    for (int k = 0; k < len; ++k) {
        int64_t sum = int64_t{load<int32_t>(srcDst, k)} + load<int32_t>(src, k);
        store<int32_t>(srcDst, k, saturate32(scaleHalfEven(sum, sf)));
    }
    return QUILLON_OK;
}

quillon_status ippsMulC_32s_ISfs(int32_t value, int32_t* srcDst, int len, int sf) {
    if (!srcDst) return QUILLON_BAD_ARGUMENT;
    if (len <= 0) return QUILLON_BAD_ARGUMENT;
    if (sf == 0 && value == -1) {
        for (int k = 0; k < len; ++k) {
            int32_t x = load<int32_t>(srcDst, k);
            store<int32_t>(srcDst, k,
                           x == std::numeric_limits<int32_t>::min() ? std::numeric_limits<int32_t>::max() : -x);
        }
        return QUILLON_OK;
    }
    if (sf == 0) {
        for (int k = 0; k < len; ++k) store<int32_t>(srcDst, k, saturate32(int64_t{load<int32_t>(srcDst, k)} * value));
        return QUILLON_OK;
    }
    for (int k = 0; k < len; ++k) {
        int64_t product = int64_t{load<int32_t>(srcDst, k)} * value;
        store<int32_t>(srcDst, k, saturate32(scaleHalfEven(product, sf)));
    }
    return QUILLON_OK;
}

quillon_status ippsRandUniform_Direct_16s(int16_t* dst, int len, int16_t low, int16_t high, uint32_t* seed) {
    if (!dst || !seed) return QUILLON_BAD_ARGUMENT;
    if (len <= 0) return QUILLON_BAD_ARGUMENT;
    if (low > high) return QUILLON_BAD_ARGUMENT;
    uint32_t span = static_cast<uint32_t>(int32_t{high} - int32_t{low} + 1);
    uint32_t state = *seed;
    for (int k = 0; k < len; ++k)
        store<int16_t>(dst, k, static_cast<int16_t>(int32_t{low} + static_cast<int32_t>(drawBelow(span, &state))));
    *seed = state;
    return QUILLON_OK;
}

quillon_status ippsDeinterleave_16s(const int16_t* src, int channels, int len, int16_t* const dst[]) {
    void* targets[64];
    if (!dst) return QUILLON_BAD_ARGUMENT;
    if (channels <= 0 || channels > 64) return QUILLON_BAD_ARGUMENT;
    for (int c = 0; c < channels; ++c) targets[c] = dst[c];
    return deinterleave<int16_t>(src, channels, len, targets);
}

quillon_status ippsDeinterleave_32f(const void* src, int channels, int len, void* const dst[]) {
    return deinterleave<uint32_t>(src, channels, len, dst);
}

quillon_status ippsInterleave_16s(const int16_t* const src[], int channels, int len, int16_t* dst) {
    const void* sources[64];
    if (!src) return QUILLON_BAD_ARGUMENT;
    if (channels <= 0 || channels > 64) return QUILLON_BAD_ARGUMENT;
    for (int c = 0; c < channels; ++c) sources[c] = src[c];
    return interleave<int16_t>(sources, channels, len, dst);
}

quillon_status ippsInterleave_32f(const void* const src[], int channels, int len, void* dst) {
    return interleave<uint32_t>(src, channels, len, dst);
}
