#include "app/resampleStage.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <vector>

#include "app/conversion.h"
#include "quillon/status.h"
#include "wav/failure.h"

namespace {

// Names the record a filter uses for a pair, once per pair in the process.
void announcePairFilter(int32_t filterIndex, uint32_t inputRate, uint32_t outputRate) {
    static std::vector<std::array<uint32_t, 3>> announced;
    const std::array<uint32_t, 3> pair{static_cast<uint32_t>(filterIndex), inputRate, outputRate};
    const char* name = quillon_pair_filter_name(filterIndex, static_cast<int>(inputRate), static_cast<int>(outputRate));
    if (!name || std::find(announced.begin(), announced.end(), pair) != announced.end()) return;
    printf("Using '%s' for %g to %g kHz... transforming...\n", name, inputRate / 1000.0, outputRate / 1000.0);
    announced.push_back(pair);
}

}  // namespace

int prepareFilter(int32_t filterIndex, int threads, uint32_t inputRate, uint32_t outputRate) {
    // Another output rate's record depends on the input's rate too: quillon_create builds it.
    if (outputRate != 44100) {
        announcePairFilter(filterIndex, inputRate, outputRate);
        return 0;
    }
    static bool announced[8] = {};
    const char* name = quillon_filter_name(filterIndex);
    if (name && !announced[filterIndex]) {
        printf("Using '%s'... transforming...\n", name);
        announced[filterIndex] = true;
    }
    const int built = quillon_prepare_filter(filterIndex, threads);
    if (built == QUILLON_OUT_OF_MEMORY)
        printFailure("Out of memory!\n");
    else if (built != 0)
        printFailure("The filter could not be built: %s.\n", quillon_status_text(built));
    return built;
}

int64_t outputFramesFor(uint32_t rate, uint32_t outputRate, int64_t frames) {
    unsigned long long length = 0;
    quillon_output_length(static_cast<int>(rate), static_cast<int>(outputRate), static_cast<unsigned long long>(frames),
                          &length);
    return static_cast<int64_t>(length);
}

int64_t largestInput(uint32_t rate, uint32_t outputRate, int64_t outputs) {
    int64_t frames = (outputs + 1) * rate / outputRate + 2;
    while (frames > 0 && outputFramesFor(rate, outputRate, frames) > outputs) --frames;
    return frames;
}

ResampleStage::~ResampleStage() {
    quillon_destroy(resampler);
    for (quillon_meter* meter : peaks) quillon_meter_destroy(meter);
    quillon_meter_destroy(loudness);
}

int prepareResampler(const RunSettings& settings, const char* inputName, uint32_t rate) {
    // The Light filter's images of 48 kHz input lie where it is only partly
    // down, and fold into the top of a 44.1 kHz output's band.
    constexpr int lightFilter = 1;
    if (rate == 48000 && settings.outputRate == 44100 && settings.filterIndex == lightFilter)
        fprintf(stderr,
                "Warning: %s: the Light filter (/f1) lets 48 kHz input alias into 8 to 20 kHz of the output; "
                "/f0 (Sharp) or /f2 (Medium) rejects it.\n",
                inputName);
    return prepareFilter(settings.filterIndex, settings.threads, rate, static_cast<uint32_t>(settings.outputRate));
}

int openResampleStage(ResampleStage* stage, const RunSettings& settings, int threads, uint32_t rate, int channels,
                      uint32_t channelMask) {
    stage->channels = channels;
    stage->gain = std::pow(10.0, settings.gainDb / 20.0);
    int status = 0;
    const quillon_config config{static_cast<int>(rate), channels, settings.filterIndex, threads, settings.outputRate};
    stage->resampler = quillon_create(&config, &status);
    if (!stage->resampler) return failStage(status);
    // The levels are metered here, beside the writing and the reading.
    quillon_measure_levels(stage->resampler, 0);
    const int peakMeasures = QUILLON_METER_PEAKS | (settings.floatOutput ? QUILLON_METER_UNCLIPPED : 0);
    for (int c = 0; c < channels && status == 0; ++c)
        stage->peaks[c] = quillon_meter_create(1, settings.outputRate, peakMeasures, &status);
    if (status == 0)
        stage->loudness = quillon_meter_create(channels, settings.outputRate, QUILLON_METER_LOUDNESS, &status);
    // A surround stem's loudness weighs its channels by the speakers they feed.
    if (status == 0) status = quillon_meter_set_speakers(stage->loudness, channelMask);
    return status == 0 ? 0 : failStage(status);
}

int32_t resamplerBlockFrames(const ResampleStage& stage) {
    // Each call gives the resampler one block of its own size, which it filters
    // straight from the input arrays.
    return static_cast<int32_t>(quillon_block_frames(stage.resampler));
}

bool makeResampleBlocks(ResampleStage* stage, int slots) {
    for (int slot = 0; slot < slots; ++slot)
        for (int c = 0; c < stage->channels; ++c) {
            if (!stage->blocks[slot][c].make(ResampleStage::capacity)) return false;
            stage->views[slot][c] = stage->blocks[slot][c].data.get();
        }
    return true;
}

const double* const* resampledBlock(const ResampleStage& stage, int slot) { return stage.views[slot]; }

long resampleBlock(ResampleStage* stage, int slot, const double* const* input, int32_t frames, bool last) {
    constexpr size_t capacity = ResampleStage::capacity;
    double* const* out = stage->views[slot];
    long count = input ? quillon_process(stage->resampler, input, static_cast<size_t>(frames), out, capacity)
                       : quillon_finish(stage->resampler, out, capacity);
    if (input && last && count >= 0) {
        double* rest[wavMaxChannels] = {};
        for (int c = 0; c < stage->channels; ++c) rest[c] = out[c] + count;
        const long flushed = quillon_finish(stage->resampler, rest, capacity - static_cast<size_t>(count));
        count = flushed < 0 ? flushed : count + flushed;
    }
    // The gain asked for, on the doubles the resampler made, before anything
    // meters or quantizes them: the conversion stays linear, only scaled.
    if (count > 0 && stage->gain != 1.0)
        for (int c = 0; c < stage->channels; ++c)
            for (long k = 0; k < count; ++k) out[c][k] *= stage->gain;
    return count;
}

int failStage(int code) {
    // The resampler runs short only of memory; any other refusal is a fault of
    // the run's own making, never of the input.
    if (code == QUILLON_OUT_OF_MEMORY) {
        printFailure("Out of memory!\n");
        return QUILLON_OUT_OF_MEMORY;
    }
    // The record of a pair met first by quillon_create, which builds it.
    if (code == QUILLON_FILTER_HEADER || code == QUILLON_FILTER_PAYLOAD) {
        printFailure("The filter could not be built: %s.\n", quillon_status_text(code));
        return code;
    }
    printFailure("Internal error: the resampler refused its arguments (%s).\n", quillon_status_text(code));
    return QUILLON_INTERNAL;
}

void meterBlock(ResampleStage* stage, int slot, long count, std::atomic<int>* next) {
    // The loudness (two recursive filters a sample) first, then a channel's
    // peaks at a time: whoever is free takes the next.
    const double* const* made = stage->views[slot];
    for (int k; (k = next->fetch_add(1, std::memory_order_relaxed)) < 1 + stage->channels;) {
        if (k == 0)
            quillon_meter_add(stage->loudness, made, static_cast<size_t>(count));
        else
            quillon_meter_add(stage->peaks[k - 1], made + (k - 1), static_cast<size_t>(count));
    }
}

void collectLevels(const ResampleStage& stage, RunResults* results) {
    for (int c = 0; c < stage.channels; ++c) {
        double samplePeak = 0.0, truePeak = 0.0;
        quillon_meter_peaks(stage.peaks[c], 0, &samplePeak, &truePeak);
        results->samplePeak[c] = static_cast<float>(samplePeak);
        results->truePeak[c] = static_cast<float>(truePeak);
    }
    quillon_meter_loudness(stage.loudness, &results->loudness, &results->loudnessRange);
}
