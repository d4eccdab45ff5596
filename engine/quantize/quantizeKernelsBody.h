// The vector quantizing loops and the uniform generator of the dither, written
// once for every instruction set. Each vector file includes its width traits
// (dsp/lanesAvx2.h, dsp/lanesAvx512.h) as V and then this body inside its own
// anonymous namespace, so that every copy has internal linkage and is built
// with that file's target flags only.
//
// Each layout is one pass per block: the doubles go to interleaved integers.
// Every step is exact or rounds with an explicit mode (the roundings to
// integers use the instruction's own nearest-even mode and truncate integral
// values only), so nothing depends on the floating-point environment, and
// every set gives the portable loops' integers.
//
// No include guard: each vector file includes it once, in its own namespace.

#include "dsp/lanesBody.h"

// ---- Quantizing ----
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

// The frames one pass of the quantizing loop handles. Those left after the
// last whole group go through a zeroed group of their own (silence with no
// dither neither clips nor raises the peak), and only their integers are
// copied out.
constexpr int groupFrames = 2 * lanes;

template <int Channels, typename Sample, typename Group>
void quantizeGroups(const double* const channels[2], int32_t count, Sample* out, Group group) {
    const double* left = channels[0];
    const double* right = Channels == 2 ? channels[1] : channels[0];
    int32_t k = 0;
    for (; k + groupFrames <= count; k += groupFrames) group(left + k, right + k, k, out + k * Channels);
    if (k == count) return;
    alignas(64) double lastLeft[groupFrames] = {}, lastRight[groupFrames] = {};
    alignas(64) Sample lastSamples[groupFrames * 2];
    const size_t frames = static_cast<size_t>(count - k);
    std::memcpy(lastLeft, left + k, frames * sizeof(double));
    std::memcpy(lastRight, right + k, frames * sizeof(double));
    group(lastLeft, lastRight, k, lastSamples);
    std::memcpy(out + k * Channels, lastSamples, frames * Channels * sizeof(Sample));
}

// Two channels' integers interleaved in frame order, or one channel's as they are.
template <int Channels>
void storeWords(int32_t* to, Ints left, Ints right) {
    if (Channels == 2)
        V::storeFrames32(reinterpret_cast<unsigned char*>(to), left, right);
    else
        storeBytes(to, left);
}

// A group's 16-bit integers (2 * lanes frames in int32 lanes) saturated to
// int16 as they are stored: two halves of two channels interleaved, or two
// halves of one channel one after the other.
template <int Channels>
void storeGroup(int16_t* to, const Ints (&results)[4]) {
    auto* bytes = reinterpret_cast<unsigned char*>(to);
    if (Channels == 2) {
        V::storeFrames16(bytes, results[0], results[2]);
        V::storeFrames16(bytes + 4 * lanes, results[1], results[3]);
    } else {
        V::storeShorts(bytes, results[0], results[1]);
    }
}

// Or kept in int32 words.
template <int Channels>
void storeGroup(int32_t* to, const Ints (&results)[4]) {
    for (int h = 0; h < 2; ++h) storeWords<Channels>(to + Channels * lanes * h, results[h], results[2 + h]);
}

// One channel's samples through the 16-bit steps, the shaped dither d added
// when Dithered; the int16 results as int32 lanes, saturated unless the int16
// stores (Packed) saturate them as they narrow.
template <bool Dithered, bool Packed>
Ints sixteenBits(Doubles x, Doubles d, Tally* tally) {
    notePeak(tally, x);
    Doubles value = roundToInt32Range(x * 1073741824.0);
    // The portable loops saturate the sum to int32; a sum beyond that range is
    // far beyond both clip thresholds and saturates to the same int16 anyway.
    if (Dithered) value = value + d;
    // Values that round beyond the 16-bit range; see the portable encoder.
    noteClipped(tally, outside(value, -1073758208.0, 1073725440.0));
    // Saturated to the 16-bit range. The int32 words of the rounded value
    // hold it exactly (|value| < 2^32, so below 2^17 after the scaling).
    Doubles sample = V::roundNearest(value * (1.0 / 32768));
    if (!Packed) sample = V::min(V::max(sample, broadcast(-32768.0)), broadcast(32767.0));
    return V::truncate(sample);
}

// The 16-bit dither is drawn this many frames at a time, so that it stays in
// the first-level cache between its draw and its use.
constexpr int ditherChunk = 2048;

quillon_status drawUniform16(int16_t* dst, int len, int16_t low, int16_t high, uint32_t* seed);

template <int Channels, bool Dithered, typename Sample>
void quantize16Blocks(const double* const channels[2], int32_t count, Sample* out, Tally* tally, DitherState* dither) {
    // noise[i + 1] - noise[i] is the dither of frame i; noise[0] continues the
    // previous block, and the values after the last frame repeat it so that the
    // frames after the block's end get none.
    alignas(64) int32_t noise[ditherChunk + groupFrames + 1];
    alignas(64) int16_t uniform[ditherChunk];
    constexpr bool packed = sizeof(Sample) == 2;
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
        quantizeGroups<Channels>(
            part, frames, out + static_cast<size_t>(start) * Channels,
            [&](const double* l, const double* r, int32_t k, Sample* to) {
                Ints results[4] = {};
                for (int h = 0; h < 2; ++h) {
                    Doubles d = broadcast(0.0);
                    if (Dithered) {
                        // The differences in int32, as the portable loops form them.
                        const int32_t* at = noise + k + lanes * h;
                        d = V::intsToDoubles(Ints(loadBytes<IntLanes>(at + 1) - loadBytes<IntLanes>(at)));
                    }
                    results[h] = sixteenBits<Dithered, packed>(loadBytes<Doubles>(l + lanes * h), d, tally);
                    if (Channels == 2) {
                        // Channel 1 gets -d, where -(-2^31) saturates.
                        Doubles negated = V::min(Doubles{} - d, broadcast(2147483647.0));
                        results[2 + h] = sixteenBits<Dithered, packed>(loadBytes<Doubles>(r + lanes * h), negated,
                                                                       tally);
                    }
                }
                storeGroup<Channels>(to, results);
            });
    }
    if (Dithered) *dither = DitherState{seed, previous};
}

template <typename Sample>
void quantize16To(const double* const channels[2], int channelCount, int32_t count, DitherState* dither, Sample* out,
                  ClipReport* report) {
    Tally tally;
    tally.peak = broadcast(report->peak);
    if (channelCount == 2)
        dither ? quantize16Blocks<2, true>(channels, count, out, &tally, dither)
               : quantize16Blocks<2, false>(channels, count, out, &tally, dither);
    else
        dither ? quantize16Blocks<1, true>(channels, count, out, &tally, dither)
               : quantize16Blocks<1, false>(channels, count, out, &tally, dither);
    addTally(tally, report);
}

void quantize16(const double* const channels[2], int channelCount, int32_t count, DitherState* dither, int32_t* out,
                ClipReport* report) {
    quantize16To(channels, channelCount, count, dither, out, report);
}

void quantize16Shorts(const double* const channels[2], int channelCount, int32_t count, DitherState* dither,
                      int16_t* out, ClipReport* report) {
    quantize16To(channels, channelCount, count, dither, out, report);
}

// One channel's samples to int32, noting what saturates.
Ints thirtyTwoBits(Doubles x, Tally* tally) {
    notePeak(tally, x);
    Doubles scaled = x * 2147483648.0;
    noteClipped(tally, outside(scaled, -2147483648.5, 2147483647.5));
    return V::truncate(roundToInt32Range(scaled));
}

template <int Channels>
void quantize32Blocks(const double* const channels[2], int32_t count, int32_t* out, Tally* tally) {
    quantizeGroups<Channels>(channels, count, out, [&](const double* l, const double* r, int32_t, int32_t* to) {
        for (int h = 0; h < 2; ++h) {
            Ints lefts = thirtyTwoBits(loadBytes<Doubles>(l + lanes * h), tally);
            Ints rights = Channels == 2 ? thirtyTwoBits(loadBytes<Doubles>(r + lanes * h), tally) : Ints{};
            storeWords<Channels>(to + Channels * lanes * h, lefts, rights);
        }
    });
}

void quantize32(const double* const channels[2], int channelCount, int32_t count, int32_t* out, ClipReport* report) {
    Tally tally;
    tally.peak = broadcast(report->peak);
    if (channelCount == 2)
        quantize32Blocks<2>(channels, count, out, &tally);
    else
        quantize32Blocks<1>(channels, count, out, &tally);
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
    for (int i = 0; i < steps; ++i)
        jump = {jump.multiplier * stepMultiplier, jump.increment * stepMultiplier + stepIncrement};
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

quillon_status drawUniform16(int16_t* dst, int len, int16_t low, int16_t high, uint32_t* seed) {
    if (!dst || !seed) return QUILLON_BAD_ARGUMENT;
    if (len <= 0) return QUILLON_BAD_ARGUMENT;
    if (low > high) return QUILLON_BAD_ARGUMENT;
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
    return QUILLON_OK;
}
