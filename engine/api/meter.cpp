// The library's meter: the peak meters of the level report, one per channel,
// and the loudness meter of all channels, each only when asked for.
#include <algorithm>
#include <cmath>
#include <new>

#include "engine/meters/loudnessMeter.h"
#include "engine/meters/peakMeter.h"
#include "quillon/quillon.h"

namespace {

// Wraps the peak and loudness meters in one C object that is made once, fed planar doubles and
// read at any point. Creation fixes the channel count and what is measured; adding then passes the
// same frames to each meter asked for. Speaker weights can change only until the first frames
// arrive, since loudness already gathered would rest on the old ones. Reading peaks works on a
// copy, so adding may go on afterwards. Exhausted memory comes back as a status, not an exception.
constexpr int maxChannels = 8;

}  // namespace

struct quillon_meter {
    int channels = 0;
    bool peaks = false, loudness = false;
    bool added = false;  // frames have been metered: the channels' weights are settled
    PeakMeter meters[maxChannels] = {};
    LoudnessMeter loudnessMeter;
};

extern "C" {

quillon_meter* quillon_meter_create(int channels, int rate, int what, int* status) {
    auto fail = [status](int code) -> quillon_meter* {
        if (status) *status = code;
        return nullptr;
    };
    const bool loudness = (what & QUILLON_METER_LOUDNESS) != 0;
    if (channels < 1 || channels > maxChannels) return fail(QUILLON_CHANNELS);
    // A meter measures something: the peaks, the loudness or both.
    const bool measures = (what & (QUILLON_METER_PEAKS | QUILLON_METER_LOUDNESS)) != 0;
    // Rates from 8000 to 1000000 pass, both ends included. The unclipped flag only modifies a
    // measurement, so alone it is refused, as are unknown bits.
    if (rate < 8000 || rate > 1000000 || !measures ||
        (what & ~(QUILLON_METER_PEAKS | QUILLON_METER_LOUDNESS | QUILLON_METER_UNCLIPPED)) != 0)
        return fail(QUILLON_BAD_ARGUMENT);
    auto* m = new (std::nothrow) quillon_meter;
    if (!m) return fail(QUILLON_OUT_OF_MEMORY);
    m->channels = channels;
    m->peaks = (what & QUILLON_METER_PEAKS) != 0;
    m->loudness = loudness;
    // Full scale is 1.0; the unclipped flag replaces that limit with infinity.
    const float limit = (what & QUILLON_METER_UNCLIPPED) != 0 ? HUGE_VALF : 1.0f;
    for (PeakMeter& meter : m->meters) resetPeakMeter(&meter, limit, rate);
    try {
        if (loudness) resetLoudnessMeter(&m->loudnessMeter, channels, rate);
    } catch (const std::bad_alloc&) {
        delete m;  // the loudness meter's tables of the filter's response
        return fail(QUILLON_OUT_OF_MEMORY);
    }
    if (status) *status = 0;
    return m;
}

int quillon_meter_add(quillon_meter* m, const double* const* input, size_t frames) {
    if (!m || (frames > 0 && !input)) return QUILLON_BAD_ARGUMENT;
    // Every channel pointer is checked before metering starts, so a refused call leaves no channel
    // ahead of the others. With zero frames the pointers are not looked at.
    for (int c = 0; c < m->channels && frames > 0; ++c)
        if (!input[c]) return QUILLON_BAD_ARGUMENT;
    const PeakMeterKernels* kernels = peakMeterKernelsOf(KernelVariant::automatic);
    // Set before the loop, so the weights are locked even if memory runs out below. A call with
    // zero frames leaves them open.
    m->added = m->added || frames > 0;
    try {
        for (size_t done = 0; done < frames;) {
            // Pieces keep the count within int32_t: 2500000 frames go as 1048576, 1048576 and
            // 402848.
            const auto piece = static_cast<int32_t>(std::min<size_t>(frames - done, 1 << 20));
            const double* at[maxChannels];
            for (int c = 0; c < m->channels; ++c) {
                at[c] = input[c] + done;
                if (m->peaks) meterSamples(&m->meters[c], at[c], piece, kernels);
            }
            if (m->loudness) meterLoudness(&m->loudnessMeter, at, piece);
            done += static_cast<size_t>(piece);
        }
    } catch (const std::bad_alloc&) {
        return QUILLON_OUT_OF_MEMORY;  // the loudness meter's list of hops could not grow
    }
    return 0;
}

int quillon_meter_set_speakers(quillon_meter* m, unsigned long mask) {
    // Where unsigned long has 64 bits, the cast below would silently drop the upper ones, so a
    // wider mask is refused.
    if (!m || m->added || mask > 0xFFFFFFFFul) return QUILLON_BAD_ARGUMENT;
    if (m->loudness) loudnessWeights(m->channels, static_cast<uint32_t>(mask), m->loudnessMeter.weights);
    return 0;
}

int quillon_meter_peaks(const quillon_meter* m, int channel, double* sample_peak, double* true_peak) {
    if (!m || !m->peaks || channel < 0 || channel >= m->channels || !sample_peak || !true_peak)
        return QUILLON_BAD_ARGUMENT;
    PeakMeter ended = m->meters[channel];
    finishPeakMeter(&ended, peakMeterKernelsOf(KernelVariant::automatic));
    *sample_peak = ended.samplePeak;
    *true_peak = ended.truePeak;
    return 0;
}

int quillon_meter_loudness(const quillon_meter* m, double* integrated, double* range) {
    if (!m || !m->loudness || !integrated || !range) return QUILLON_BAD_ARGUMENT;
    finishLoudness(m->loudnessMeter, integrated, range);
    return 0;
}

void quillon_meter_destroy(quillon_meter* m) { delete m; }

}  // extern "C"
