// The library's resampler object: the rate plan, the filter's shared taps and
// the FIR stage of every channel, fed by whatever the caller gives and emptied
// as far as the caller has room. The stage is called with whole seconds of
// input while the stream lasts (its stored spectra are folded once per call,
// so short calls would cost speed) and always with whole transform blocks, so
// the output is the same for any split of the input into calls: bit for bit
// the command line's.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "dsp/isa.h"
#include "dsp/sampleLimits.h"
#include "dsp/vectors.h"
#include "engine/fir/decimator.h"
#include "engine/fir/firKernels.h"
#include "engine/fir/firMr.h"
#include "engine/fir/ratePlan.h"
#include "engine/meters/peakMeter.h"
#include "engine/threads/workerPool.h"
#include "filters/cache.h"
#include "filters/filters.h"
#include "quillon/quillon.h"
#include "quillon/version.h"

namespace {

constexpr int maxChannels = 8;
// Output the object may hold beyond the caller's room after a call, per
// channel: about six seconds at 44.1 kHz, 2 MB of doubles, or one call of the
// stage's output where that is more (going up, 4 s of 48 kHz make 441000
// frames at once). A call that would leave more waiting takes nothing, so that
// a caller who gives no room cannot make the object grow without bound.
constexpr size_t maxHeldFrames = size_t{1} << 18;

// The object's sample buffers grow without clearing what they gain: every
// value is written (copied in, or by the filter) before it is read, and
// clearing a second's worth per call costs as much as copying it.
template <typename T>
struct Uncleared : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = Uncleared<U>;
    };
    Uncleared() = default;
    template <typename U>
    Uncleared(const Uncleared<U>&) {}
    template <typename U>
    void construct(U* at) {
        ::new (static_cast<void*>(at)) U;
    }
    template <typename U, typename... Args>
    void construct(U* at, Args&&... args) {
        ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
};
using Samples = std::vector<double, Uncleared<double>>;

// The channels' filter states, freed with the object and handed over whole
// when a reset gives the object a new one's.
struct ChannelStages {
    FirMrState* states[maxChannels] = {};
    FirMrState* interpolators[maxChannels] = {};
    DecimatorState* decimators[maxChannels] = {};

    ChannelStages() = default;
    ChannelStages(const ChannelStages&) = delete;
    ChannelStages& operator=(ChannelStages&& other) noexcept {
        std::swap(states, other.states);
        std::swap(interpolators, other.interpolators);
        std::swap(decimators, other.decimators);
        return *this;
    }
    ~ChannelStages() {
        for (int c = 0; c < maxChannels; ++c) {
            firMrFree(states[c]);
            firMrFree(interpolators[c]);
            decimatorFree(decimators[c]);
        }
    }
};

}  // namespace

struct quillon_resampler : ChannelStages {
    quillon_config config{};  // as made, for a reset
    RatePlan plan{};
    int channels = 0;
    int threads = 0;
    // The object's own threads, started by its first call that runs parts on
    // them and ended with it: objects never wait for each other's.
    OwnedCrew crew;
    KernelVariant variant = KernelVariant::automatic;  // the kernels of the stage and the meters
    double decimatorTaps[maxDecimatorTaps] = {};
    int64_t stepFrames = 0;       // input frames of one transform block's rows: the smallest call
    int64_t chunkFrames = 0;      // input frames of a whole call while the stream lasts
    int64_t fullChunkFrames = 0;  // the default call: whole seconds, for the speed of the stored spectra's passes
    Samples staged[maxChannels];  // input not yet filtered, from stagedStart on
    size_t stagedStart = 0;
    Samples ready[maxChannels];  // output not yet delivered, from readyStart on
    size_t readyStart = 0;
    Samples decimated[maxChannels];
    Samples stageOutput[maxChannels];  // before the interpolator
    int64_t inputFrames = 0;           // taken in
    int64_t skipLeft = 0;              // outputs of the stage still to drop: the filter's delay
    int64_t produced = 0;              // outputs kept
    int64_t total = -1;                // outputs in all, once the input has ended
    bool metering = true;              // the delivered output goes through the meters
    bool repairing = true;             // input that is not audio is repaired as the command line's reader does
    unsigned long long nonFinite = 0, clamped = 0;  // samples repaired so far
    unsigned long long overs = 0;                   // output samples beyond full scale (saturated in an integer form)
    mutable PeakMeter meters[maxChannels] = {};
    mutable bool metersFinished = false;
    bool broken = false;  // a call ran out of memory part way: every later call fails alike
};

namespace {

int fail(int* status, int code) {
    if (status) *status = code;
    return code;
}

// Every stage of the object runs the variant's kernels (one the processor runs).
void useKernels(quillon_resampler* r, KernelVariant variant) {
    r->variant = variant;
    for (int c = 0; c < r->channels; ++c) {
        if (r->states[c]) firMrUseKernels(r->states[c], variant);
        if (r->interpolators[c]) firMrUseKernels(r->interpolators[c], variant);
        if (r->decimators[c]) decimatorUseKernels(r->decimators[c], variant);
    }
}

size_t staged(const quillon_resampler* r) { return r->staged[0].size() - r->stagedStart; }
size_t waiting(const quillon_resampler* r) { return r->ready[0].size() - r->readyStart; }

// Where delivered frames go: put(c, values, count, at) writes count values of
// channel c from the caller's frame `at` on; at most capacity frames in all.
// A planar caller's arrays (planar, else null) can take the stage's output
// straight, with no copy.
template <typename Put>
struct Sink {
    size_t capacity;
    Put put;
    double* const* planar = nullptr;
    size_t written = 0;
};

// The meters see every output delivered, in order.
void meterOutputs(quillon_resampler* r, const double* const* values, size_t at, size_t count) {
    if (!r->metering) return;
    const PeakMeterKernels* kernels = peakMeterKernelsOf(r->variant);
    for (int c = 0; c < r->channels; ++c)
        for (size_t done = 0; done < count;) {
            const auto piece = static_cast<int32_t>(std::min<size_t>(count - done, 1 << 20));
            meterSamples(&r->meters[c], values[c] + at + done, piece, kernels);
            done += static_cast<size_t>(piece);
        }
}

// Hands out what is waiting, as far as the caller has room, and meters it. The
// outputs are handed on after every call of the stage, so that a long input in
// one call never piles up here.
template <typename Put>
void drain(quillon_resampler* r, Sink<Put>& sink) {
    const size_t count = std::min(sink.capacity - sink.written, waiting(r));
    if (count == 0) return;  // the caller may have given no room, and no arrays
    const double* values[maxChannels];
    for (int c = 0; c < r->channels; ++c) {
        values[c] = r->ready[c].data() + r->readyStart;
        sink.put(c, values[c], count, sink.written);
    }
    meterOutputs(r, values, 0, count);
    sink.written += count;
    r->readyStart += count;
    if (r->readyStart > 0 && r->readyStart * 2 >= r->ready[0].size()) {
        for (int c = 0; c < r->channels; ++c)
            r->ready[c].erase(r->ready[c].begin(), r->ready[c].begin() + static_cast<std::ptrdiff_t>(r->readyStart));
        r->readyStart = 0;
    }
}

// Output samples beyond full scale: a floating-point output keeps them as they
// are, an integer one saturates them; either way the caller may want to know.
unsigned long long oversOf(const double* values, size_t count) {
    unsigned long long overs = 0;
    for (size_t k = 0; k < count; ++k) overs += std::fabs(values[k]) > 1.0;
    return overs;
}

quillon_status copyChannels(const double* const* src, double* const* dst, size_t count, int channels) {
    for (int c = 0; c < channels; ++c) std::copy(src[c], src[c] + count, dst[c]);
    return QUILLON_OK;
}

// Filters `frames` input frames (whole steps) at input[c]. The outputs kept go
// to the sink's planar arrays when nothing waits before them and they fit
// there, else after what waits.
template <typename Put>
int filterFrom(quillon_resampler* r, const double* const* input, int64_t frames, Sink<Put>& sink) {
    const RatePlan& p = r->plan;
    const int iterations = static_cast<int>(frames / (int64_t{p.down} * p.decimation));
    const size_t decimatedCount = static_cast<size_t>(iterations) * p.down;
    const size_t stageOutputs = static_cast<size_t>(iterations) * p.up;
    const size_t outputs = stageOutputs * p.interpolation;
    // Straight to the caller only when every output of the stage is kept: the
    // caller's arrays never receive a frame beyond those a call returns.
    const bool allKept = r->skipLeft == 0 && (r->total < 0 || r->total - r->produced >= static_cast<int64_t>(outputs));
    const bool straight = allKept && sink.planar && waiting(r) == 0 && sink.capacity - sink.written >= outputs;
    // The stage writes straight after what is waiting, or to the caller; its
    // first outputs, before the first input sample, are taken out again.
    const size_t end = straight ? 0 : r->ready[0].size();
    const double* src[maxChannels];
    double* dst[maxChannels];
    for (int c = 0; c < r->channels; ++c) {
        src[c] = input[c];
        if (straight) {
            dst[c] = sink.planar[c] + sink.written;
        } else {
            r->ready[c].resize(end + outputs);
            dst[c] = r->ready[c].data() + end;
        }
    }
    if (p.decimation > 1) {
        double* reduced[maxChannels];
        for (int c = 0; c < r->channels; ++c) {
            r->decimated[c].resize(decimatedCount);
            reduced[c] = r->decimated[c].data();
        }
        // The decimator takes the channels two at a time.
        for (int c = 0; c < r->channels; c += 2) {
            const int pair = std::min(2, r->channels - c);
            const quillon_status code = decimateChannels(src + c, reduced + c, static_cast<int>(decimatedCount),
                                                         r->decimators + c, pair, r->threads, r->crew.crew);
            if (code != QUILLON_OK) return code;
        }
        for (int c = 0; c < r->channels; ++c) src[c] = reduced[c];
    }
    double* stageDst[maxChannels];
    for (int c = 0; c < r->channels; ++c) {
        if (p.interpolation > 1) r->stageOutput[c].resize(stageOutputs);
        stageDst[c] = p.interpolation > 1 ? r->stageOutput[c].data() : dst[c];
    }
    // Equal rates: the input is the output.
    quillon_status code = p.passThrough ? copyChannels(src, dst, outputs, r->channels)
                                        : firMrFilterChannels(src, stageDst, iterations, r->states, r->channels,
                                                              r->threads, r->crew.crew);
    if (code == QUILLON_OK && p.interpolation > 1)
        code = firMrFilterChannels(stageDst, dst, static_cast<int>(stageOutputs), r->interpolators, r->channels,
                                   r->threads, r->crew.crew);
    if (code != QUILLON_OK) {
        if (!straight)
            for (int c = 0; c < r->channels; ++c) r->ready[c].resize(end);
        return code;
    }
    const size_t dropped = static_cast<size_t>(std::min<int64_t>(r->skipLeft, static_cast<int64_t>(outputs)));
    r->skipLeft -= static_cast<int64_t>(dropped);
    size_t kept = outputs - dropped;
    if (r->total >= 0)
        kept = static_cast<size_t>(std::clamp<int64_t>(r->total - r->produced, 0, static_cast<int64_t>(kept)));
    for (int c = 0; c < r->channels && !straight; ++c) {
        auto first = r->ready[c].begin() + static_cast<std::ptrdiff_t>(end);
        r->ready[c].erase(first, first + static_cast<std::ptrdiff_t>(dropped));
        r->ready[c].resize(end + kept);
    }
    if (straight) {
        for (int c = 0; c < r->channels; ++c) r->overs += oversOf(sink.planar[c] + sink.written, kept);
        meterOutputs(r, sink.planar, sink.written, kept);
        sink.written += kept;
    }
    r->produced += static_cast<int64_t>(kept);
    return 0;
}

// Filters the first `frames` staged frames and lets them go.
template <typename Put>
int filterStaged(quillon_resampler* r, int64_t frames, Sink<Put>& sink) {
    const double* src[maxChannels];
    for (int c = 0; c < r->channels; ++c) src[c] = r->staged[c].data() + r->stagedStart;
    const int code = filterFrom(r, src, frames, sink);
    if (code != 0) return code;
    r->stagedStart += static_cast<size_t>(frames);
    if (staged(r) == 0) {
        for (int c = 0; c < r->channels; ++c) r->staged[c].clear();
        r->stagedStart = 0;
    }
    drain(r, sink);
    return 0;
}

// Whether channel values are audio as they are: finite, within the headroom.
bool isAudio(const double* values, size_t count) {
    size_t outside = 0;
    for (size_t k = 0; k < count; ++k) outside += !(std::fabs(values[k]) <= sampleHeadroom);
    return outside == 0;
}

// Repairs staged input as the command line's reader repairs a float file: a
// NaN or an infinity is silence, a value beyond the headroom is clamped to it.
// One NaN would otherwise fill a whole block of output with NaN.
void repairSamples(quillon_resampler* r, double* values, size_t count) {
    if (!r->repairing || isAudio(values, count)) return;
    for (size_t k = 0; k < count; ++k) {
        if (!std::isfinite(values[k])) {
            values[k] = 0.0;
            ++r->nonFinite;
        } else if (std::fabs(values[k]) > sampleHeadroom) {
            values[k] = std::copysign(sampleHeadroom, values[k]);
            ++r->clamped;
        }
    }
}

// The outputs the stage can make from `frames` more frames of input: those
// of every whole call they complete, the filter's delay not taken off.
size_t outputsAtMost(const quillon_resampler* r, size_t frames) {
    const RatePlan& p = r->plan;
    const auto calls = static_cast<size_t>((static_cast<int64_t>(staged(r)) + static_cast<int64_t>(frames)) /
                                           r->chunkFrames);
    return calls * static_cast<size_t>(r->chunkFrames / (int64_t{p.down} * p.decimation) * p.up * p.interpolation);
}

size_t heldAtMost(const quillon_resampler* r) {
    const RatePlan& p = r->plan;
    return std::max(maxHeldFrames,
                    static_cast<size_t>(r->chunkFrames / (int64_t{p.down} * p.decimation) * p.up * p.interpolation));
}

// Takes frames of input, value(c, k) being frame k's sample of channel c, and
// filters every whole call of it. Planar input (direct) goes to the stage
// straight from the caller's arrays when nothing waits before it and it needs
// no repair; the rest waits here, less than a call's worth.
template <typename Value, typename Put>
int absorb(quillon_resampler* r, size_t frames, Value value, const double* const* direct, Sink<Put>& sink) {
    if (r->total >= 0) return QUILLON_BAD_ARGUMENT;  // the input has ended
    if (frames > 0 && waiting(r) + outputsAtMost(r, frames) > sink.capacity + heldAtMost(r))
        return QUILLON_BAD_ARGUMENT;  // the output must be taken first
    r->inputFrames += static_cast<int64_t>(frames);
    const auto chunk = static_cast<size_t>(r->chunkFrames);
    const auto clean = [&](size_t at) {
        for (int c = 0; c < r->channels && r->repairing; ++c)
            if (!isAudio(direct[c] + at, chunk)) return false;
        return true;
    };
    for (size_t at = 0; at < frames;) {
        if (direct && staged(r) == 0 && frames - at >= chunk && clean(at)) {
            const double* src[maxChannels];
            for (int c = 0; c < r->channels; ++c) src[c] = direct[c] + at;
            const int code = filterFrom(r, src, r->chunkFrames, sink);
            if (code != 0) return code;
            drain(r, sink);
            at += chunk;
            continue;
        }
        const size_t take = std::min(frames - at, chunk - staged(r));
        for (int c = 0; c < r->channels; ++c) {
            Samples& into = r->staged[c];
            const size_t end = into.size();
            into.resize(end + take);
            if (direct)
                std::copy(direct[c] + at, direct[c] + at + take, into.begin() + static_cast<std::ptrdiff_t>(end));
            else
                for (size_t k = 0; k < take; ++k) into[end + k] = value(c, at + k);
            repairSamples(r, into.data() + end, take);
        }
        at += take;
        if (staged(r) == chunk) {
            const int code = filterStaged(r, r->chunkFrames, sink);
            if (code != 0) return code;
        }
    }
    drain(r, sink);
    return 0;
}

// The end of the input: the silence that flushes the filter, in whole steps.
template <typename Put>
int endInput(quillon_resampler* r, Sink<Put>& sink) {
    if (r->total < 0) {
        r->total = predictOutputFrames(r->plan, r->inputFrames);
        for (int64_t pad = r->plan.inputPad; r->produced < r->total; pad = r->stepFrames) {
            const int64_t frames = (static_cast<int64_t>(staged(r)) + pad + r->stepFrames - 1) / r->stepFrames *
                                   r->stepFrames;
            for (int c = 0; c < r->channels; ++c)
                r->staged[c].resize(r->stagedStart + static_cast<size_t>(frames), 0.0);
            for (int64_t done = 0; done < frames;) {
                const int64_t call = std::min(r->chunkFrames, frames - done);
                const int code = filterStaged(r, call, sink);
                if (code != 0) return code;
                done += call;
            }
        }
    }
    drain(r, sink);
    return 0;
}

template <typename Put>
Sink<Put> sinkOf(size_t capacity, Put put) {
    return Sink<Put>{capacity, put};
}

bool validOutput(const void* output, size_t capacity) { return output || capacity == 0; }

// Whether bytes [a, a + aBytes) and [b, b + bBytes) share any: an output over
// its own input would overwrite samples not yet read.
bool overlap(const void* a, size_t aBytes, const void* b, size_t bBytes) {
    const auto from = reinterpret_cast<uintptr_t>(a), to = reinterpret_cast<uintptr_t>(b);
    return aBytes > 0 && bBytes > 0 && from < to + bBytes && to < from + aBytes;
}

bool planarOverlap(const quillon_resampler* r, const double* const* input, size_t frames, double* const* output,
                   size_t capacity) {
    if (frames == 0 || capacity == 0) return false;
    for (int c = 0; c < r->channels; ++c)
        for (int d = 0; d < r->channels; ++d)
            if (overlap(input[c], frames * sizeof(double), output[d], capacity * sizeof(double))) return true;
    return false;
}

bool validPlanar(const quillon_resampler* r, const void* const* pointers, size_t count) {
    if (count == 0) return true;
    if (!pointers) return false;
    for (int c = 0; c < r->channels; ++c)
        if (!pointers[c]) return false;
    return true;
}

// A sample as an integer of full scale 2^(bits - 1), as a WAV file of that
// width holds it: rounded to nearest, ties to even, and saturated (counted).
template <typename Integer>
Integer toInteger(double value, unsigned long long& overs) {
    constexpr double fullScale = -static_cast<double>(std::numeric_limits<Integer>::min());
    const double scaled = std::nearbyint(value * fullScale);
    if (std::isnan(scaled)) return 0;
    const bool saturated = scaled < -fullScale || scaled > fullScale - 1;
    overs += saturated;
    return static_cast<Integer>(std::clamp(scaled, -fullScale, fullScale - 1));
}

template <typename Integer>
double fromInteger(Integer value) {
    return value / -static_cast<double>(std::numeric_limits<Integer>::min());
}

template <typename Floating>
Floating toFloating(double value, unsigned long long& overs) {
    overs += std::fabs(value) > 1.0;
    return static_cast<Floating>(value);
}

// The standard containers report exhausted memory by throwing; nothing is
// thrown across the C boundary. The call returns QUILLON_OUT_OF_MEMORY, and an
// object left part way through a call (its input taken, its output not made)
// refuses every later call the same way.
template <typename Call>
long withoutThrowing(quillon_resampler* r, Call call) {
    if (r->broken) return QUILLON_OUT_OF_MEMORY;
    try {
        return call();
    } catch (const std::bad_alloc&) {
        r->broken = true;
        return QUILLON_OUT_OF_MEMORY;
    }
}

// The interleaved calls: the input deinterleaved, the output interleaved.
template <typename Sample, typename Widen, typename Narrow>
long processInterleaved(quillon_resampler* r, const Sample* input, size_t frames, Sample* output, size_t capacity,
                        bool finishing, Widen widen, Narrow narrow) {
    if (!r || (!input && frames > 0) || !validOutput(output, capacity)) return QUILLON_BAD_ARGUMENT;
    const int channels = r->channels;
    const size_t frameBytes = sizeof(Sample) * static_cast<size_t>(channels);
    if (overlap(input, frames * frameBytes, output, capacity * frameBytes)) return QUILLON_BAD_ARGUMENT;
    auto sink = sinkOf(capacity, [&](int c, const double* values, size_t count, size_t at) {
        for (size_t k = 0; k < count; ++k) output[(at + k) * channels + c] = narrow(values[k], r->overs);
    });
    const auto value = [&](int c, size_t k) { return widen(input[k * channels + c]); };
    return withoutThrowing(r, [&]() -> long {
        const int code = finishing ? endInput(r, sink) : absorb(r, frames, value, nullptr, sink);
        return code != 0 ? code : static_cast<long>(sink.written);
    });
}

// The planar calls.
long processPlanar(quillon_resampler* r, const double* const* input, size_t frames, double* const* output,
                   size_t capacity, bool finishing) {
    if (!r || !validPlanar(r, reinterpret_cast<const void* const*>(input), frames) ||
        !validPlanar(r, reinterpret_cast<const void* const*>(output), capacity) ||
        planarOverlap(r, input, frames, output, capacity))
        return QUILLON_BAD_ARGUMENT;
    auto sink = sinkOf(capacity, [&](int c, const double* values, size_t count, size_t at) {
        r->overs += oversOf(values, count);
        std::copy(values, values + count, output[c] + at);
    });
    sink.planar = output;
    const auto value = [&](int c, size_t k) { return input[c][k]; };
    return withoutThrowing(r, [&]() -> long {
        const int code = finishing ? endInput(r, sink) : absorb(r, frames, value, input, sink);
        return code != 0 ? code : static_cast<long>(sink.written);
    });
}

// The threads a count asks for: 0 is every core, and more than the cores only
// wait for each other.
int threadsFor(int threads) { return threads == 0 ? availableCores() : std::min(threads, availableCores()); }

// The output rate a config names: 0 is 44.1 kHz, as for callers from before it had one.
int outputRateOf(const quillon_config* config) { return config->output_rate == 0 ? 44100 : config->output_rate; }

quillon_resampler* create(const quillon_config* config, int* status) {
    if (!config || config->threads < 0) return fail(status, QUILLON_BAD_ARGUMENT), nullptr;
    if (config->channels < 1 || config->channels > maxChannels) return fail(status, QUILLON_CHANNELS), nullptr;
    if (config->filter < 0 || config->filter >= filterCatalogue.filterCount)
        return fail(status, QUILLON_BAD_ARGUMENT), nullptr;
    const int outputRate = outputRateOf(config);
    if (config->input_rate <= 0 || outputRate <= 0) return fail(status, QUILLON_RATE), nullptr;
    const uint32_t rate = static_cast<uint32_t>(config->input_rate);
    const auto outRate = static_cast<uint32_t>(outputRate);
    const int spacing = recordSpacingFor(rate, outRate);
    if (spacing == 0) return fail(status, QUILLON_RATE), nullptr;
    // Equal rates are not filtered: no taps are built for them.
    FilterRecordHeader header{};
    const FilterState* filter = nullptr;
    if (spacing != 1) {
        const int record = recordIndexFor(config->filter, spacing);
        if (record < 0) return fail(status, QUILLON_RATE), nullptr;
        int built = 0;
        filter = sharedFilter(record, &built, threadsFor(config->threads));
        if (!filter) return fail(status, built), nullptr;
        header = filter->header;
    }

    std::unique_ptr<quillon_resampler> r(new (std::nothrow) quillon_resampler);
    if (!r) return fail(status, QUILLON_OUT_OF_MEMORY), nullptr;
    const int decimatorCount = designDecimator(rate, r->decimatorTaps, outRate);
    const quillon_status planned = makeRatePlan(header, rate, outRate, decimatorCount, &r->plan);
    if (planned != QUILLON_OK) return fail(status, planned), nullptr;
    const RatePlan& p = r->plan;
    r->config = *config;
    r->variant = kernelVariant();
    r->channels = config->channels;
    r->threads = config->threads == 0 ? 0 : threadsFor(config->threads);
    r->skipLeft = p.outputSkip;
    for (int c = 0; c < r->channels; ++c) resetPeakMeter(&r->meters[c], 1.0f, outRate);
    if (p.passThrough) {
        r->stepFrames = 1;
        r->chunkFrames = r->fullChunkFrames = p.iterations;
        fail(status, 0);
        return r.release();
    }
    const FirTaps taps = planTaps(p, filter->taps);
    // The interpolator's taps, times its factor: the zeros between its inputs.
    double interpolatorTaps[maxDecimatorTaps];
    const DecimatorDesign* interpolator = interpolatorDesign(rate, outRate);
    if (interpolator) designDecimator(*interpolator, interpolatorTaps);
    const FirTaps interpolating{interpolatorTaps, p.interpolatorTaps, 0, 1, static_cast<double>(p.interpolation)};
    quillon_status made = QUILLON_OK;
    for (int c = 0; c < r->channels && made == QUILLON_OK; ++c) {
        made = firMrInitStrided(&r->states[c], taps, p.up, 0, p.down, p.downPhase, nullptr);
        if (made == QUILLON_OK && p.decimation > 1)
            made = decimatorInit(&r->decimators[c], r->decimatorTaps, decimatorCount, p.decimation);
        if (made == QUILLON_OK && p.interpolation > 1)
            made = firMrInitStrided(&r->interpolators[c], interpolating, p.interpolation, 0, 1, 0, nullptr);
    }
    FirMrInfo info{};
    if (made == QUILLON_OK) made = firMrDescribe(r->states[0], &info);
    if (made != QUILLON_OK) return fail(status, made), nullptr;
    // The stage gives the same bits for any split on whole transform blocks.
    const int64_t rows = info.spectral ? info.rowsPerBlock : 1;
    r->stepFrames = rows * p.down * p.decimation;
    r->chunkFrames = r->fullChunkFrames = (p.iterations + rows - 1) / rows * r->stepFrames;
    fail(status, 0);
    return r.release();
}

// Output frames for a whole input: QUILLON_OK, or QUILLON_RATE for a pair not
// offered (QUILLON_BAD_ARGUMENT for more than 2^43 frames, 262 days at 384 kHz,
// beyond which the rule's products would overflow). The length rule needs only
// the rates; the plan of a record of the pair's spacing gives it, without
// building its taps.
quillon_status outputFramesOf(int inputRate, int outputRate, unsigned long long frames, int64_t* outputs) {
    if (frames > (1ull << 43)) return QUILLON_BAD_ARGUMENT;
    if (inputRate <= 0 || outputRate <= 0) return QUILLON_RATE;
    const auto in = static_cast<uint32_t>(inputRate), out = static_cast<uint32_t>(outputRate);
    const int spacing = recordSpacingFor(in, out);
    if (spacing == 0) return QUILLON_RATE;
    // Equal rates are not filtered: their plan reads no header.
    FilterRecordHeader header{};
    if (spacing != 1) {
        const int record = recordIndexFor(0, spacing);
        if (record < 0 || readRecordHeader(filterCatalogue.filters[record], &header) != 0) return QUILLON_RATE;
    }
    RatePlan plan;
    double taps[maxDecimatorTaps];
    const quillon_status planned = makeRatePlan(header, in, out, designDecimator(in, taps, out), &plan);
    if (planned == QUILLON_OK) *outputs = predictOutputFrames(plan, static_cast<int64_t>(frames));
    return planned;
}

// A whole input through a new object: one call of the input, then the rest
// until the filter is flushed, each call writing after the frames before it;
// run(r, written, finishing) makes the call. The output is checked for room
// first, so that nothing is done for a call that cannot be finished.
template <typename Run>
long oneShot(const quillon_config* config, size_t frames, size_t capacity, Run run) {
    if (!config) return QUILLON_BAD_ARGUMENT;
    unsigned long long length = 0;
    const int code = quillon_output_length(config->input_rate, config->output_rate, frames, &length);
    if (code != 0) return code;
    if (capacity < length) return QUILLON_BAD_ARGUMENT;
    int status = 0;
    const std::unique_ptr<quillon_resampler> r(quillon_create(config, &status));
    if (!r) return status;
    r->metering = false;
    size_t written = 0;
    // An input shorter than the latency gives nothing before the finish.
    for (bool finishing = false;; finishing = true) {
        const long got = run(r.get(), written, finishing);
        if (got < 0) return got;
        if (got == 0 && finishing) return static_cast<long>(written);
        written += static_cast<size_t>(got);
    }
}

template <typename Sample, typename Process, typename Finish>
long oneShotInterleaved(const quillon_config* config, const Sample* input, size_t frames, Sample* output,
                        size_t capacity, Process process, Finish finish) {
    return oneShot(config, frames, capacity, [&](quillon_resampler* r, size_t written, bool finishing) {
        Sample* at = output ? output + written * static_cast<size_t>(r->channels) : nullptr;
        return finishing ? finish(r, at, capacity - written) : process(r, input, frames, at, capacity - written);
    });
}

}  // namespace

extern "C" {

quillon_resampler* quillon_create(const quillon_config* config, int* status) {
    try {
        return create(config, status);
    } catch (const std::bad_alloc&) {
        return fail(status, QUILLON_OUT_OF_MEMORY), nullptr;
    }
}

long quillon_process(quillon_resampler* r, const double* const* input, size_t frames, double* const* output,
                     size_t capacity) {
    return processPlanar(r, input, frames, output, capacity, false);
}

long quillon_finish(quillon_resampler* r, double* const* output, size_t capacity) {
    return processPlanar(r, nullptr, 0, output, capacity, true);
}

long quillon_process_float(quillon_resampler* r, const float* input, size_t frames, float* output, size_t capacity) {
    return processInterleaved(
        r, input, frames, output, capacity, false, [](float v) { return double{v}; }, toFloating<float>);
}

long quillon_finish_float(quillon_resampler* r, float* output, size_t capacity) {
    return processInterleaved(
        r, static_cast<const float*>(nullptr), 0, output, capacity, true, [](float v) { return double{v}; },
        toFloating<float>);
}

long quillon_process_double(quillon_resampler* r, const double* input, size_t frames, double* output, size_t capacity) {
    return processInterleaved(
        r, input, frames, output, capacity, false, [](double v) { return v; }, toFloating<double>);
}

long quillon_finish_double(quillon_resampler* r, double* output, size_t capacity) {
    return processInterleaved(
        r, static_cast<const double*>(nullptr), 0, output, capacity, true, [](double v) { return v; },
        toFloating<double>);
}

long quillon_process_int32(quillon_resampler* r, const int32_t* input, size_t frames, int32_t* output,
                           size_t capacity) {
    return processInterleaved(r, input, frames, output, capacity, false, fromInteger<int32_t>, toInteger<int32_t>);
}

long quillon_finish_int32(quillon_resampler* r, int32_t* output, size_t capacity) {
    return processInterleaved(r, static_cast<const int32_t*>(nullptr), 0, output, capacity, true, fromInteger<int32_t>,
                              toInteger<int32_t>);
}

long quillon_process_int16(quillon_resampler* r, const int16_t* input, size_t frames, int16_t* output,
                           size_t capacity) {
    return processInterleaved(r, input, frames, output, capacity, false, fromInteger<int16_t>, toInteger<int16_t>);
}

long quillon_finish_int16(quillon_resampler* r, int16_t* output, size_t capacity) {
    return processInterleaved(r, static_cast<const int16_t*>(nullptr), 0, output, capacity, true, fromInteger<int16_t>,
                              toInteger<int16_t>);
}

quillon_resampler* quillon_resampler_create(const quillon_config* config, int* status) {
    return quillon_create(config, status);
}

void quillon_resampler_destroy(quillon_resampler* r) { quillon_destroy(r); }

int quillon_reset(quillon_resampler* r) {
    if (!r) return QUILLON_BAD_ARGUMENT;
    // A new object of the same config: its filter states are made before the
    // old ones go, so the shared taps and stored spectra stay built.
    int status = 0;
    std::unique_ptr<quillon_resampler> fresh(quillon_create(&r->config, &status));
    if (!fresh) return status;
    fresh->metering = r->metering;
    fresh->repairing = r->repairing;
    useKernels(fresh.get(), r->variant);
    fresh->chunkFrames = r->chunkFrames;
    fresh->crew = std::move(r->crew);  // the threads stay: the move hands the crews back
    *r = std::move(*fresh);
    return 0;
}

int quillon_use_kernels(quillon_resampler* r, const char* name) {
    if (!r) return QUILLON_BAD_ARGUMENT;
    const KernelVariant variant = name ? kernelVariantNamed(name) : kernelVariant();
    if (variant == KernelVariant::automatic || !kernelVariantSupported(variant)) return QUILLON_KERNEL_VARIANT;
    useKernels(r, variant);
    return 0;
}

const char* quillon_resampler_kernels(const quillon_resampler* r) {
    return r ? kernelVariantName(r->variant) : nullptr;
}

long quillon_oneshot(const quillon_config* config, const double* const* input, size_t frames, double* const* output,
                     size_t capacity) {
    return oneShot(config, frames, capacity, [&](quillon_resampler* r, size_t written, bool finishing) {
        double* rest[maxChannels];
        for (int c = 0; c < r->channels && output; ++c) rest[c] = output[c] + written;
        double* const* at = output ? rest : nullptr;
        return finishing ? quillon_finish(r, at, capacity - written)
                         : quillon_process(r, input, frames, at, capacity - written);
    });
}

long quillon_oneshot_double(const quillon_config* config, const double* input, size_t frames, double* output,
                            size_t capacity) {
    return oneShotInterleaved(config, input, frames, output, capacity, quillon_process_double, quillon_finish_double);
}

long quillon_oneshot_float(const quillon_config* config, const float* input, size_t frames, float* output,
                           size_t capacity) {
    return oneShotInterleaved(config, input, frames, output, capacity, quillon_process_float, quillon_finish_float);
}

long quillon_oneshot_int32(const quillon_config* config, const int32_t* input, size_t frames, int32_t* output,
                           size_t capacity) {
    return oneShotInterleaved(config, input, frames, output, capacity, quillon_process_int32, quillon_finish_int32);
}

long quillon_oneshot_int16(const quillon_config* config, const int16_t* input, size_t frames, int16_t* output,
                           size_t capacity) {
    return oneShotInterleaved(config, input, frames, output, capacity, quillon_process_int16, quillon_finish_int16);
}

long quillon_input_latency(const quillon_resampler* r) {
    if (!r) return QUILLON_BAD_ARGUMENT;
    // The stage runs on whole calls; the first whose outputs reach beyond the
    // filter's delay gives the first output.
    const RatePlan& p = r->plan;
    const int64_t perCall = r->chunkFrames / (int64_t{p.down} * p.decimation) * p.up * p.interpolation;
    return static_cast<long>((p.outputSkip / perCall + 1) * r->chunkFrames);
}

long quillon_delay(const quillon_resampler* r) {
    if (!r) return QUILLON_BAD_ARGUMENT;
    const int64_t owed = r->total >= 0 ? r->total : predictOutputFrames(r->plan, r->inputFrames);
    const int64_t delivered = r->produced - static_cast<int64_t>(waiting(r));
    return static_cast<long>(std::max<int64_t>(owed - delivered, 0));
}

unsigned long long quillon_resampler_clipped(const quillon_resampler* r) { return r ? r->overs : 0; }

long quillon_block_frames(const quillon_resampler* r) {
    return r ? static_cast<long>(r->chunkFrames) : long{QUILLON_BAD_ARGUMENT};
}

int quillon_set_block_frames(quillon_resampler* r, long frames) {
    // Before the first input: the calls already made were of the old size.
    if (!r || frames < 0 || r->inputFrames > 0 || r->total >= 0) return QUILLON_BAD_ARGUMENT;
    // Whole transform blocks keep the output's bits; more than the default would only add latency.
    const int64_t steps = (std::max<int64_t>(frames, 1) + r->stepFrames - 1) / r->stepFrames;
    r->chunkFrames = frames == 0 ? r->fullChunkFrames : std::min(steps * r->stepFrames, r->fullChunkFrames);
    return 0;
}

int quillon_measure_levels(quillon_resampler* r, int on) {
    if (!r) return QUILLON_BAD_ARGUMENT;
    r->metering = on != 0;
    return 0;
}

int quillon_repair_samples(quillon_resampler* r, int on) {
    if (!r) return QUILLON_BAD_ARGUMENT;
    r->repairing = on != 0;
    return 0;
}

int quillon_repaired(const quillon_resampler* r, unsigned long long* non_finite, unsigned long long* clamped) {
    if (!r || !non_finite || !clamped) return QUILLON_BAD_ARGUMENT;
    *non_finite = r->nonFinite;
    *clamped = r->clamped;
    return 0;
}

int quillon_use_cache(const char* folder) {
    try {
        return useCacheFolder(folder) ? QUILLON_OK : QUILLON_BAD_ARGUMENT;
    } catch (const std::bad_alloc&) {
        return QUILLON_OUT_OF_MEMORY;
    }
}

int quillon_prepare_filter(int filter, int threads) {
    if (threads < 0 || filter < 0 || filter >= filterCatalogue.filterCount) return QUILLON_BAD_ARGUMENT;
    int status = 0;
    try {
        sharedFilter(filter, &status, threadsFor(threads));
    } catch (const std::bad_alloc&) {
        return QUILLON_OUT_OF_MEMORY;
    }
    return status;
}

const char* quillon_filter_name(int filter) {
    static char names[std::size(FilterCatalogue{}.filters)][33];
    static std::once_flag named;
    std::call_once(named, [] {
        for (int i = 0; i < filterCatalogue.filterCount; ++i) copyFilterName(filterCatalogue.filters[i], names[i]);
    });
    return filter >= 0 && filter < filterCatalogue.filterCount ? names[filter] : nullptr;
}

const char* quillon_pair_filter_name(int filter, int input_rate, int output_rate) {
    static char names[std::size(FilterCatalogue{}.filters)][33];
    static std::once_flag named;
    std::call_once(named, [] {
        for (int i = 0; i < filterCatalogue.recordCount; ++i) copyFilterName(filterCatalogue.filters[i], names[i]);
    });
    if (input_rate <= 0 || output_rate <= 0) return nullptr;
    const int spacing = recordSpacingFor(static_cast<uint32_t>(input_rate), static_cast<uint32_t>(output_rate));
    const int record = spacing > 1 ? recordIndexFor(filter, spacing) : -1;
    return record >= 0 ? names[record] : nullptr;
}

const int* quillon_rates(void) {
    static constexpr int rates[] = {44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000, 0};
    static_assert(std::size(rates) == std::size(acceptedRates) + 1);
    return rates;
}

const int* quillon_output_rates(void) {
    static constexpr int rates[] = {44100, 48000, 88200, 96000, 176400, 192000, 0};
    static_assert(std::size(rates) == std::size(outputRates) + 1);
    return rates;
}

int quillon_resampler_peaks(const quillon_resampler* r, int channel, double* sample_peak, double* true_peak) {
    return quillon_levels(r, channel, sample_peak, true_peak);
}

int quillon_levels(const quillon_resampler* r, int channel, double* sample_peak, double* true_peak) {
    if (r && !r->metering) return QUILLON_BAD_ARGUMENT;
    if (!r || channel < 0 || channel >= r->channels || !sample_peak || !true_peak) return QUILLON_BAD_ARGUMENT;
    if (r->total >= 0 && waiting(r) == 0 && r->produced == r->total && !r->metersFinished) {
        const PeakMeterKernels* kernels = peakMeterKernelsOf(r->variant);
        for (int c = 0; c < r->channels; ++c) finishPeakMeter(&r->meters[c], kernels);
        r->metersFinished = true;
    }
    *sample_peak = r->meters[channel].samplePeak;
    *true_peak = r->meters[channel].truePeak;
    return 0;
}

unsigned long long quillon_output_frames(int input_rate, unsigned long long frames) {
    int64_t outputs = 0;
    return outputFramesOf(input_rate, 44100, frames, &outputs) == QUILLON_OK ? static_cast<unsigned long long>(outputs)
                                                                             : 0;
}

int quillon_output_length(int input_rate, int output_rate, unsigned long long frames,
                          unsigned long long* output_frames) {
    if (!output_frames) return QUILLON_BAD_ARGUMENT;
    int64_t outputs = 0;
    const quillon_status code = outputFramesOf(input_rate, output_rate == 0 ? 44100 : output_rate, frames, &outputs);
    if (code == QUILLON_OK) *output_frames = static_cast<unsigned long long>(outputs);
    return code;
}

void quillon_destroy(quillon_resampler* r) { delete r; }

const char* quillon_kernels(int* status) {
    if (status) *status = kernelEnvironment() == KernelRequest::followed ? QUILLON_OK : QUILLON_KERNEL_VARIANT;
    return kernelVariantName(KernelVariant::automatic);
}

const char* quillon_version(void) { return QUILLON_VERSION; }

}  // extern "C"
