// The vector decoding and packing loops, written once for every instruction
// set. Each vector file includes its width traits (dsp/lanesAvx2.h,
// dsp/lanesAvx512.h) as V and then this body inside its own anonymous
// namespace, so that every copy has internal linkage and is built with that
// file's target flags only.
//
// Each layout is one pass per block: the samples go from the file's bytes to
// doubles, or 16-bit integers from 32-bit words to the file's bytes. Every
// step is exact, so nothing depends on the floating-point environment, and
// every set gives the portable loops' bits.
//
// No include guard: each vector file includes it once, in its own namespace.

#include "dsp/lanesBody.h"

// ---- Decoding ----
// A group is the frames one pass of the loop decodes. The frames left after the
// last whole group are copied into a zeroed group of their own, decoded there
// and copied out, so the loads never reach past the block's bytes.
template <int Frames, int FrameBytes, typename Group>
void decodeGroups(const unsigned char* bytes, int32_t count, double* left, double* right, Group group) {
    int32_t k = 0;
    for (; k + Frames <= count; k += Frames)
        group(bytes + static_cast<size_t>(k) * FrameBytes, left + k, right ? right + k : nullptr);
    if (k == count) return;
    alignas(64) unsigned char lastBytes[Frames * FrameBytes] = {};
    alignas(64) double lastLeft[Frames], lastRight[Frames];
    const size_t frames = static_cast<size_t>(count - k);
    std::memcpy(lastBytes, bytes + static_cast<size_t>(k) * FrameBytes, frames * FrameBytes);
    group(lastBytes, lastLeft, lastRight);
    std::memcpy(left + k, lastLeft, frames * sizeof(double));
    if (right) std::memcpy(right + k, lastRight, frames * sizeof(double));
}

// The words of each half of v, times scale, to a and b.
void storeScaled(Words v, Doubles scale, double* a, double* b) {
    storeBytes(a, V::intsToDoubles(V::lowInts(v)) * scale);
    storeBytes(b, V::intsToDoubles(V::highInts(v)) * scale);
}

void decode16(void* raw, int channelCount, int32_t count, double* const channels[2]) {
    const auto* bytes = static_cast<const unsigned char*>(raw);
    const Doubles scale = broadcast(1.0 / 32768);
    if (channelCount == 2) {
        // Each 32-bit word is one frame: left in its low half, right in its high half.
        decodeGroups<2 * lanes, 4>(bytes, count, channels[0], channels[1],
                                   [&](const unsigned char* p, double* l, double* r) {
                                       Words frames = loadBytes<Words>(p);
                                       storeScaled(V::lowShorts(frames), scale, l, l + lanes);
                                       storeScaled(V::highShorts(frames), scale, r, r + lanes);
                                   });
        return;
    }
    decodeGroups<2 * lanes, 2>(bytes, count, channels[0], nullptr, [&](const unsigned char* p, double* l, double*) {
        storeScaled(V::widenShorts(p), scale, l, l + lanes);
    });
}

// As the portable loops do, each 3-byte sample goes to the top of a 32-bit word
// (its sign in bit 31) and converts with the 32-bit scale.
void decodePacked24(void* raw, int channelCount, int32_t count, double* const channels[2]) {
    const auto* bytes = static_cast<const unsigned char*>(raw);
    const Doubles scale = broadcast(1.0 / 2147483648.0);
    if (channelCount == 2) {
        decodeGroups<lanes, 6>(
            bytes, count, channels[0], channels[1],
            [&](const unsigned char* p, double* l, double* r) { storeScaled(V::packed24Stereo(p), scale, l, r); });
        return;
    }
    decodeGroups<2 * lanes, 3>(bytes, count, channels[0], nullptr, [&](const unsigned char* p, double* l, double*) {
        storeScaled(V::packed24Mono(p), scale, l, l + lanes);
    });
}

void decodeWords(void* raw, int channelCount, int32_t count, int sf, double* const channels[2]) {
    const auto* bytes = static_cast<const unsigned char*>(raw);
    // 2^-sf, built from its exponent: exact, as the portable loops' ldexp.
    const uint64_t scaleBits = static_cast<uint64_t>(1023 - sf) << 52;
    double power;
    std::memcpy(&power, &scaleBits, 8);
    const Doubles scale = broadcast(power);
    if (channelCount == 2) {
        decodeGroups<lanes, 8>(bytes, count, channels[0], channels[1],
                               [&](const unsigned char* p, double* l, double* r) {
                                   storeScaled(V::splitChannels(loadBytes<Words>(p)), scale, l, r);
                               });
        return;
    }
    decodeGroups<2 * lanes, 4>(bytes, count, channels[0], nullptr, [&](const unsigned char* p, double* l, double*) {
        storeScaled(loadBytes<Words>(p), scale, l, l + lanes);
    });
}

// Finite values widened, NaN and infinities +0.
void storeFinite(Ints floats, double* to) {
    Doubles wide = V::floatsToDoubles(floats);
    storeBytes(to, V::keep(V::less(V::abs(wide), broadcast(__builtin_inf())), wide));
}

void decodeFloats(void* raw, int channelCount, int32_t count, double* const channels[2]) {
    const auto* bytes = static_cast<const unsigned char*>(raw);
    if (channelCount == 2) {
        decodeGroups<lanes, 8>(bytes, count, channels[0], channels[1],
                               [&](const unsigned char* p, double* l, double* r) {
                                   Words words = V::splitChannels(loadBytes<Words>(p));
                                   storeFinite(V::lowInts(words), l);
                                   storeFinite(V::highInts(words), r);
                               });
        return;
    }
    decodeGroups<2 * lanes, 4>(bytes, count, channels[0], nullptr, [&](const unsigned char* p, double* l, double*) {
        Words words = loadBytes<Words>(p);
        storeFinite(V::lowInts(words), l);
        storeFinite(V::highInts(words), l + lanes);
    });
}

// ---- Packing ----
void pack16(const int32_t* samples, size_t count, void* raw) {
    auto* out = static_cast<unsigned char*>(raw);
    constexpr size_t group = 2 * lanes;
    size_t k = 0;
    for (; k + group <= count; k += group)
        V::storeWordsAsShorts(reinterpret_cast<int16_t*>(out + 2 * k), loadBytes<Words>(samples + k));
    for (; k < count; ++k) {
        const auto word = static_cast<int16_t>(samples[k]);
        std::memcpy(out + 2 * k, &word, 2);
    }
}
