// Builds the FIR taps of a filter record: the payload's steps decode into half
// of a zero-phase amplitude spectrum, an inverse DFT turns the full spectrum
// into an impulse response, and a rotation makes it causal and symmetric.
#include <bzlib.h>
#include <sys/mman.h>

#include <cfloat>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <thread>

#include "dsp/dft.h"
#include "dsp/primitives.h"
#include "dsp/threads.h"
#include "dsp/vectors.h"
#include "filters/filters.h"
#include "quillon/status.h"

#if !defined(FLT_EVAL_METHOD) || FLT_EVAL_METHOD != 0
#error "the step decoding needs every double operation rounded to double"
#endif

namespace {
constexpr uint32_t recordMagic = 0x30544C46;  // "FLT0"
constexpr uint32_t spareWords = 600;
// Keeps every size of the build (bytes of the decode buffer, doubles of the
// complex arrays) inside a signed 32-bit count.
constexpr uint32_t largestTapCount = 1u << 26;

quillon_status headerInvalid(bool quiet) {
    if (!quiet) std::fprintf(stderr, "Header on filter file invalid!\n");
    return QUILLON_FILTER_HEADER;
}

// The filter build and the FIR stage's set-up take about 60 bytes of address
// space per tap, partly in FFTW, which aborts the process when an allocation
// fails; the threads' stacks and the run's buffers come on top. So the room is
// tried first, with a reservation that costs no memory, and a limit too tight is
// an ordinary failure. Under the 56 MB margin below FFTW was seen never to
// abort (docs/performance.md).
bool haveAddressSpaceFor(const FilterRecord& record) {
    FilterRecordHeader header;
    std::memcpy(&header, record.bytes, sizeof header);
    const size_t bytes = size_t{72} * header.tapCount + (size_t{56} << 20);
    void* room = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (room == MAP_FAILED) return false;
    munmap(room, bytes);
    return true;
}

quillon_status outOfMemory(bool quiet) {
    if (!quiet) std::fprintf(stderr, "ran out of memory during DFT!\n");
    return QUILLON_OUT_OF_MEMORY;
}

// The scratch of one build; whatever is still held is released on every way out.
struct BuildScratch {
    unsigned char* payload = nullptr;
    uint32_t* decodeBuffer = nullptr;
    DftSpec transform = {0, DftNorm::none, 1, nullptr, nullptr, 1};
    // The transform of a length with a large prime factor takes about as long
    // to plan as the payload takes to decompress and decode, so the two overlap.
    std::thread planning;
    quillon_status planStatus = QUILLON_OK;
};

void releaseScratch(BuildScratch* scratch) {
    if (scratch->planning.joinable()) scratch->planning.join();
    delete[] scratch->payload;
    freeAligned(scratch->decodeBuffer);
    dftFree(&scratch->transform);
    *scratch = BuildScratch{};
}

// A failed build leaves no taps behind, so nothing can filter with garbage.
quillon_status failBuild(FilterState* state, BuildScratch* scratch, quillon_status code) {
    releaseScratch(scratch);
    freeAligned(state->taps);
    state->taps = nullptr;
    return code;
}
}  // namespace

void decodeSteps(const uint32_t* steps, int count, double startValue, double deltaScale, double deltaOffset,
                 double* values) {
    double x = startValue;
    for (int i = 0; i < count; ++i) {
        double s = static_cast<double>(steps[i]) * deltaScale;
        s = s + deltaOffset;
        x = x + s;
        values[i] = x;
    }
}

quillon_status readRecordHeader(const FilterRecord& record, FilterRecordHeader* header) {
    if (!record.bytes || record.size < sizeof(FilterRecordHeader)) return QUILLON_FILTER_HEADER;
    std::memcpy(header, record.bytes, sizeof(FilterRecordHeader));
    uint32_t magic;
    std::memcpy(&magic, header->magic, 4);
    if (magic != recordMagic) return QUILLON_FILTER_HEADER;
    // The build's rotation assumes an odd length, and the payload must lie inside
    // the record and hold at least the two bytes that the build overwrites.
    const uint32_t tapCount = header->tapCount;
    if (tapCount < 3 || tapCount % 2 == 0 || tapCount > largestTapCount) return QUILLON_FILTER_HEADER;
    if (header->payloadSize < 2 || header->payloadSize > record.size - sizeof(FilterRecordHeader))
        return QUILLON_FILTER_HEADER;
    return QUILLON_OK;
}

quillon_status buildFilter(const FilterRecord& record, FilterState* state, bool quiet, int threads) {
    if (readRecordHeader(record, &state->header) != QUILLON_OK) return headerInvalid(quiet);
    const FilterRecordHeader& header = state->header;
    const uint32_t tapCount = header.tapCount;

    int n = static_cast<int>(tapCount);
    int halfLength = static_cast<int>(tapCount / 2 + 1);
    state->halfLength = halfLength;

    BuildScratch scratch;
    auto plan = [&scratch, n, threads] {
        scratch.planStatus = dftInit(&scratch.transform, n, DftNorm::inverseByLength, threads);
    };
    if (threads == 1 || !startThread(&scratch.planning, plan)) plan();
    freeAligned(state->taps);
    state->taps = static_cast<double*>(allocAligned(n, ElementKind::double64));
    scratch.decodeBuffer = static_cast<uint32_t*>(allocAligned(halfLength + spareWords, ElementKind::word32));
    scratch.payload = new (std::nothrow) unsigned char[header.payloadSize];
    if (!state->taps || !scratch.decodeBuffer || !scratch.payload)
        return failBuild(state, &scratch, outOfMemory(quiet));
    std::memcpy(scratch.payload, record.bytes + sizeof(FilterRecordHeader), header.payloadSize);
    // The stream's signature is not stored reliably in the record.
    scratch.payload[0] = 'B';
    scratch.payload[1] = 'Z';

    char name[33];
    copyFilterName(record, name);
    if (!quiet) std::printf("Using '%s'", name);

    unsigned int decodedBytes = static_cast<unsigned int>(halfLength + spareWords) * 4;
    int result = BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(scratch.decodeBuffer), &decodedBytes,
                                            reinterpret_cast<char*>(scratch.payload), header.payloadSize, 0, 1);
    if (result == BZ_OUTBUFF_FULL) {
        if (!quiet) std::fprintf(stderr, "Ran out of output buffer space - arghh!\n");
        return failBuild(state, &scratch, QUILLON_FILTER_PAYLOAD);
    }
    if (result == BZ_MEM_ERROR) return failBuild(state, &scratch, outOfMemory(quiet));
    if (result != BZ_OK) {
        if (!quiet) std::fprintf(stderr, "\nFilter data damaged (bzip2 error %d)!\n", result);
        return failBuild(state, &scratch, QUILLON_FILTER_PAYLOAD);
    }
    if (decodedBytes < static_cast<unsigned int>(halfLength) * 4) {
        if (!quiet) std::fprintf(stderr, "\nFilter data too short: %u of %d steps!\n", decodedBytes / 4, halfLength);
        return failBuild(state, &scratch, QUILLON_FILTER_PAYLOAD);
    }
    if (!quiet) std::printf("... transforming...\n");
    delete[] scratch.payload;
    scratch.payload = nullptr;

    double* taps = state->taps;
    decodeSteps(scratch.decodeBuffer, halfLength, header.startValue, header.deltaScale, header.deltaOffset, taps);
    freeAligned(scratch.decodeBuffer);
    scratch.decodeBuffer = nullptr;
    // X[N - k] = D[k - 1]: the upper half mirrors bins 0 ... M - 1, which makes the
    // transform's taps the design of the mean of neighbouring decoded values.
    reverseDoubles(taps, taps + halfLength, halfLength - 1);

    if (scratch.planning.joinable()) scratch.planning.join();
    if (scratch.planStatus != QUILLON_OK) return failBuild(state, &scratch, outOfMemory(quiet));
    // The spectrum is real, and only the real part of its transform is kept: the
    // transform runs on it in place.
    if (dftInverseRealPart(taps, taps, scratch.transform) != QUILLON_OK)
        return failBuild(state, &scratch, outOfMemory(quiet));
    releaseScratch(&scratch);

    // Rotate the zero-phase response into a causal filter centred on tap
    // halfLength - 1; mirroring one half onto the other makes both halves
    // bit-identical, which the FIR stage relies on.
    double centre = taps[0];
    copyDoubles(taps + halfLength, taps, halfLength - 1);
    taps[halfLength - 1] = centre;
    reverseDoubles(taps, taps + halfLength, halfLength - 1);
    return QUILLON_OK;
}

quillon_status loadFilter(int32_t filterIndex, FilterState* state) {
    if (filterIndex < 0 || filterIndex >= filterCatalogue.recordCount) return headerInvalid(false);
    const FilterRecord& record = filterCatalogue.filters[filterIndex];
    if (readCachedTaps(record, state)) return QUILLON_OK;
    const quillon_status built = buildFilter(record, state);
    if (built == QUILLON_OK) writeCachedTaps(record, *state);
    return built;
}

const FilterState* sharedFilter(int32_t filterIndex, int* status, int threads) {
    // Built once for the process and never changed or freed: every user reads
    // the same taps, from any thread.
    static std::mutex lock;
    static FilterState* built[sizeof(FilterCatalogue::filters) / sizeof(FilterRecord)] = {};
    if (filterIndex < 0 || filterIndex >= filterCatalogue.recordCount) {
        *status = QUILLON_BAD_ARGUMENT;
        return nullptr;
    }
    std::lock_guard<std::mutex> hold(lock);
    FilterState*& slot = built[filterIndex];
    if (slot) {
        *status = 0;
        return slot;
    }
    const FilterRecord& record = filterCatalogue.filters[filterIndex];
    auto* state = haveAddressSpaceFor(record) ? new (std::nothrow) FilterState{} : nullptr;
    if (!state) {
        *status = QUILLON_OUT_OF_MEMORY;
        return nullptr;
    }
    const bool cached = takeCachedTaps(record, state);
    *status = cached ? QUILLON_OK : buildFilter(record, state, true, threads);
    if (*status != 0) {
        delete state;
        return nullptr;
    }
    if (!cached) writeCachedTaps(record, *state);
    slot = state;
    return slot;
}
