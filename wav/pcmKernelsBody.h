// The vector decoding and encoding loops, written once for every instruction
// set. Each vector file defines a width-traits type V (the registers, the
// arithmetic and the few shuffles that differ between sets) and then includes
// this body inside its own anonymous namespace, so that every copy has
// internal linkage and is built with that file's target flags only.
//
// V holds lanes doubles per register: Doubles; Words holds 2 * lanes 32-bit
// words, Ints lanes of them; Mask marks lanes of Doubles; Counts holds lanes
// 64-bit counters. The registers are vector types of the compiler, so loads,
// stores and plain arithmetic are written here once; V has the rest.
//
// Each layout is one pass per block: the samples go from the file's bytes to
// doubles, or from doubles to the file's bytes. Every step is exact or rounds
// with an explicit mode (the roundings to integers use the instruction's own
// nearest-even mode and truncate integral values only), so nothing depends on
// the floating-point environment, and every set gives the portable loops' bits.
//
// No include guard: each vector file includes it once, in its own namespace.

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
        decodeGroups<lanes, 6>(bytes, count, channels[0], channels[1], [&](const unsigned char* p, double* l, double* r) {
            storeScaled(V::packed24Stereo(p), scale, l, r);
        });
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
        decodeGroups<lanes, 8>(bytes, count, channels[0], channels[1], [&](const unsigned char* p, double* l, double* r) {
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
        decodeGroups<lanes, 8>(bytes, count, channels[0], channels[1], [&](const unsigned char* p, double* l, double* r) {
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

// ---- Encoding ----
// Doubles in the int32 range: rounded to nearest with ties to even, NaN to 0,
// saturated. Integral doubles then truncate exactly to the integers.
Doubles roundToInt32Range(Doubles x) {
    Doubles rounded = V::keep(V::ordered(x), V::roundNearest(x));
    return V::min(V::max(rounded, broadcast(-2147483648.0)), broadcast(2147483647.0));
}

// What a block adds to the clip report: counts per lane, the peak magnitude.
struct Tally {
    Counts clipped = V::zeroCounts();
    Doubles peak;
};

void notePeak(Tally* tally, Doubles x) {
    // A NaN magnitude leaves the peak alone: max returns its second operand then.
    tally->peak = V::max(V::abs(x), tally->peak);
}

void noteClipped(Tally* tally, Mask clipped) { tally->clipped = V::countLanes(tally->clipped, clipped); }

// Outside [low, high): where a value saturates.
Mask outside(Doubles value, double low, double high) {
    return V::either(V::atLeast(value, broadcast(high)), V::less(value, broadcast(low)));
}

void addTally(const Tally& tally, ClipReport* report) {
    alignas(64) int64_t counts[lanes];
    alignas(64) double peaks[lanes];
    storeBytes(counts, tally.clipped);
    storeBytes(peaks, tally.peak);
    double peak = report->peak;
    for (int i = 0; i < lanes; ++i) {
        report->clippedSamples += static_cast<uint64_t>(counts[i]);
        if (peaks[i] > peak) peak = peaks[i];
    }
    report->peak = peak;
}

// The frames one pass of the encoding loop handles. Those left after the last
// whole group go through a zeroed group of their own (silence with no dither
// neither clips nor raises the peak), and only their bytes are copied out.
constexpr int groupFrames = 2 * lanes;

template <int Channels, typename Group>
void encodeGroups(const double* const channels[2], int32_t count, unsigned char* out, int sampleBytes, Group group) {
    const double* left = channels[0];
    const double* right = Channels == 2 ? channels[1] : channels[0];
    const size_t frameBytes = static_cast<size_t>(Channels) * sampleBytes;
    int32_t k = 0;
    for (; k + groupFrames <= count; k += groupFrames) group(left + k, right + k, k, out + k * frameBytes);
    if (k == count) return;
    alignas(64) double lastLeft[groupFrames] = {}, lastRight[groupFrames] = {};
    alignas(64) unsigned char lastBytes[groupFrames * 2 * 4];
    const size_t frames = static_cast<size_t>(count - k);
    std::memcpy(lastLeft, left + k, frames * sizeof(double));
    std::memcpy(lastRight, right + k, frames * sizeof(double));
    group(lastLeft, lastRight, k, lastBytes);
    std::memcpy(out + k * frameBytes, lastBytes, frames * frameBytes);
}

// One channel's samples through the 16-bit steps, the shaped dither d added
// when Dithered; the int16 results as int32 lanes.
template <bool Dithered>
Ints sixteenBits(Doubles x, Doubles d, Tally* tally) {
    notePeak(tally, x);
    Doubles value = roundToInt32Range(x * 1073741824.0);
    // The portable loops saturate the sum to int32; a sum beyond that range is
    // far beyond both clip thresholds and saturates to the same int16 anyway.
    if (Dithered) value = value + d;
    // Values that round beyond the 16-bit range; see the portable encoder.
    noteClipped(tally, outside(value, -1073758208.0, 1073725440.0));
    // The packing to int16 saturates.
    return V::truncate(V::roundNearest(value * (1.0 / 32768)));
}

// The 16-bit dither is drawn this many frames at a time, so that it stays in
// the first-level cache between its draw and its use.
constexpr int ditherChunk = 2048;

int drawUniform16(int16_t* dst, int len, int16_t low, int16_t high, uint32_t* seed);

template <int Channels, bool Dithered>
void encode16Blocks(const double* const channels[2], int32_t count, unsigned char* out, Tally* tally,
                    DitherState* dither) {
    // noise[i + 1] - noise[i] is the dither of frame i; noise[0] continues the
    // previous block, and the values after the last frame repeat it so that the
    // frames after the block's end get none.
    alignas(64) int32_t noise[ditherChunk + groupFrames + 1];
    alignas(64) int16_t uniform[ditherChunk];
    uint32_t seed = Dithered ? dither->seed : 0;
    int32_t previous = Dithered ? dither->previous : 0;
    for (int32_t start = 0; start < count; start += ditherChunk) {
        const int32_t frames = count - start < ditherChunk ? count - start : ditherChunk;
        if (Dithered) {
            drawUniform16(uniform, frames, -16383, 16383, &seed);
            noise[0] = previous;
            int32_t i = 0;
            for (; i + 2 * lanes <= frames; i += 2 * lanes) storeBytes(noise + 1 + i, V::widenShorts(uniform + i));
            for (; i < frames; ++i) noise[1 + i] = uniform[i];
            previous = noise[frames];
            for (i = frames + 1; i <= frames + groupFrames; ++i) noise[i] = previous;
        }
        const double* const part[2] = {channels[0] + start, channels[Channels - 1] + start};
        encodeGroups<Channels>(part, frames, out + static_cast<size_t>(start) * Channels * 2, 2,
                               [&](const double* l, const double* r, int32_t k, unsigned char* to) {
            Ints results[4];
            for (int h = 0; h < 2; ++h) {
                Doubles d = broadcast(0.0);
                if (Dithered) {
                    // The differences in int32, as the portable loops form them.
                    const int32_t* at = noise + k + lanes * h;
                    d = V::intsToDoubles(Ints(loadBytes<IntLanes>(at + 1) - loadBytes<IntLanes>(at)));
                }
                results[h] = sixteenBits<Dithered>(loadBytes<Doubles>(l + lanes * h), d, tally);
                if (Channels == 2) {
                    // Channel 1 gets -d, where -(-2^31) saturates.
                    Doubles negated =
                        V::min(Doubles{} - d, broadcast(2147483647.0));
                    results[2 + h] = sixteenBits<Dithered>(loadBytes<Doubles>(r + lanes * h), negated, tally);
                }
            }
            if (Channels == 2) {
                for (int h = 0; h < 2; ++h) V::storeFrames16(to + 4 * lanes * h, results[h], results[2 + h]);
            } else {
                V::storeShorts(to, results[0], results[1]);
            }
        });
    }
    if (Dithered) *dither = DitherState{seed, previous};
}

void encode16(const double* const channels[2], int channelCount, int32_t count, DitherState* dither, void* raw,
              ClipReport* report) {
    Tally tally;
    tally.peak = broadcast(report->peak);
    auto* out = static_cast<unsigned char*>(raw);
    if (channelCount == 2)
        dither ? encode16Blocks<2, true>(channels, count, out, &tally, dither)
               : encode16Blocks<2, false>(channels, count, out, &tally, dither);
    else
        dither ? encode16Blocks<1, true>(channels, count, out, &tally, dither)
               : encode16Blocks<1, false>(channels, count, out, &tally, dither);
    addTally(tally, report);
}

// One channel's samples to int32, noting what saturates.
Ints thirtyTwoBits(Doubles x, Tally* tally) {
    notePeak(tally, x);
    Doubles scaled = x * 2147483648.0;
    noteClipped(tally, outside(scaled, -2147483648.5, 2147483647.5));
    return V::truncate(roundToInt32Range(scaled));
}

template <int Channels>
void encode32Blocks(const double* const channels[2], int32_t count, unsigned char* out, Tally* tally) {
    encodeGroups<Channels>(channels, count, out, 4, [&](const double* l, const double* r, int32_t, unsigned char* to) {
        for (int h = 0; h < 2; ++h) {
            Ints lefts = thirtyTwoBits(loadBytes<Doubles>(l + lanes * h), tally);
            if (Channels == 2)
                V::storeFrames32(to + 8 * lanes * h, lefts, thirtyTwoBits(loadBytes<Doubles>(r + lanes * h), tally));
            else
                storeBytes(to + 4 * lanes * h, lefts);
        }
    });
}

void encode32(const double* const channels[2], int channelCount, int32_t count, void* raw, ClipReport* report) {
    Tally tally;
    tally.peak = broadcast(report->peak);
    auto* out = static_cast<unsigned char*>(raw);
    if (channelCount == 2)
        encode32Blocks<2>(channels, count, out, &tally);
    else
        encode32Blocks<1>(channels, count, out, &tally);
    addTally(tally, report);
}

// ---- The uniform generator ----
// The portable generator's congruential step s -> a s + c, taken n times at
// once: s -> a^n s + c_n. Word lane j starts j steps on, so the lanes draw the
// next 2 * lanes values; a draw the portable generator would reject and redraw
// sends the whole group through the portable generator itself.
constexpr uint32_t stepMultiplier = 747796405u;
constexpr uint32_t stepIncrement = 2891336453u;
constexpr int wordLanes = 2 * lanes;

struct Jump {
    uint32_t multiplier;
    uint32_t increment;
};

constexpr Jump jumpOf(int steps) {
    Jump jump{1u, 0u};
    for (int i = 0; i < steps; ++i) jump = {jump.multiplier * stepMultiplier, jump.increment * stepMultiplier + stepIncrement};
    return jump;
}

struct LaneJumps {
    uint32_t multipliers[wordLanes];
    uint32_t increments[wordLanes];
};

constexpr LaneJumps laneJumpsOf() {
    LaneJumps jumps{};
    for (int j = 0; j < wordLanes; ++j) {
        jumps.multipliers[j] = jumpOf(j).multiplier;
        jumps.increments[j] = jumpOf(j).increment;
    }
    return jumps;
}

alignas(64) constexpr LaneJumps laneJumps = laneJumpsOf();
constexpr Jump groupJump = jumpOf(wordLanes);

int drawUniform16(int16_t* dst, int len, int16_t low, int16_t high, uint32_t* seed) {
    if (!dst || !seed) return kitNullPointer;
    if (len <= 0) return kitBadSize;
    if (low > high) return kitBadArgument;
    const uint32_t span = static_cast<uint32_t>(int32_t{high} - int32_t{low} + 1);
    // A product whose low word falls below this is redrawn by the portable generator.
    const uint32_t threshold = (0u - span) % span;
    const WordLanes laneMultipliers = loadBytes<WordLanes>(laneJumps.multipliers);
    const WordLanes laneIncrements = loadBytes<WordLanes>(laneJumps.increments);
    const Words spans = Words(WordLanes{} + span);
    const Words lastRejected = Words(WordLanes{} + (threshold - 1));
    const WordLanes lows = WordLanes{} + static_cast<uint32_t>(int32_t{low});
    uint32_t state = *seed;
    int k = 0;
    for (; k + wordLanes <= len; k += wordLanes) {
        WordLanes old = state * laneMultipliers + laneIncrements;
        // The output permutation of the portable generator, lane by lane.
        WordLanes word = ((old >> ((old >> 28) + 4)) ^ old) * 277803737u;
        word = (word >> 22) ^ word;
        // The 64-bit products word * span of the even and of the odd lanes.
        Words even = V::mulEvenWide(Words(word), spans);
        Words odd = V::mulEvenWide(Words(WideLanes(word) >> 32), spans);
        if (threshold != 0 && V::anyAtMost(V::blendOdd(even, Words(WideLanes(odd) << 32)), lastRejected)) {
            ippsRandUniform_Direct_16s(dst + k, wordLanes, low, high, &state);
            continue;
        }
        V::storeWordsAsShorts(dst + k, Words(WordLanes(V::blendOdd(Words(WideLanes(even) >> 32), odd)) + lows));
        state = state * groupJump.multiplier + groupJump.increment;
    }
    if (k < len) ippsRandUniform_Direct_16s(dst + k, len - k, low, high, &state);
    *seed = state;
    return kitOk;
}
