// The built-in filter designs and the synthesis of their taps.
#pragma once
#include <cstdint>
#include <span>

#include "quillon/status.h"

// The 88-byte header of a filter record; a bzip2 payload of payloadSize bytes follows it.
struct FilterRecordHeader {
    char magic[4];  // "FLT0"
    char name[32];  // NUL-padded; a 32-character name has no terminator
    uint32_t commonRate;
    uint32_t outputRate;
    uint32_t inputRate;  // the rate the record was designed at; a conversion plans from its input's own
    uint32_t tapCount;
    uint32_t reserved;
    double deltaScale;
    double startValue;
    double deltaOffset;
    uint32_t payloadSize;
    uint8_t pad[4];
};
static_assert(sizeof(FilterRecordHeader) == 88);

// A record as embedded in the program: header and payload, byte for byte.
struct FilterRecord {
    const unsigned char* bytes;
    uint32_t size;
};

// The filter characters (Sharp, Light, Medium) come as records of two
// spacings, in catalogue order: filterCount records of 320 taps per sample of
// the lower rate, then as many of 147 (engine/fir/ratePlan.h).
struct FilterCatalogue {
    int32_t filterCount;  // characters the user chooses from
    int32_t recordCount;  // records of every spacing
    FilterRecord filters[6];
};
extern const FilterCatalogue filterCatalogue;
// The record of a character for a pair of the given spacing, or noRecord when
// the catalogue holds none.
constexpr int noRecord = -1;
int recordIndexFor(int character, int spacing);

// The 32 name bytes of a record's header, terminated.
void copyFilterName(const FilterRecord& record, char name[33]);
// The header of a record, read and checked: 0, or QUILLON_FILTER_HEADER when
// the record is too short for one or its magic, odd tap count or payload size
// is not a record's (header is filled in all the same when the record holds one).
quillon_status readRecordHeader(const FilterRecord& record, FilterRecordHeader* header);

// A built filter.
struct FilterState {
    FilterRecordHeader header;
    double* taps;        // tapCount doubles, valid after a build that returned 0
    int32_t halfLength;  // tapCount / 2 + 1
};
// Builds the taps of catalogue record filterIndex into state, or reads them
// from the cache of built taps (filters/cache.cpp) when a build of the same
// program left them there; a build leaves them there. It prints what a build
// prints (the tools' and the tests' use; the program and the library share
// their filters through sharedFilter).
// 0, or QUILLON_FILTER_HEADER (an invalid header), QUILLON_FILTER_PAYLOAD (a
// payload that does not decode to the record's steps: too large, too short or
// damaged) or QUILLON_OUT_OF_MEMORY, with its message printed.
quillon_status loadFilter(int32_t filterIndex, FilterState* state);
// The cache of built taps, for records of at least 131072 taps, in the folder
// the caller named (useCacheFolder, filters/cache.h; none: no cache). readCachedTaps fills state as a build of record
// would (printing what a build prints) and returns true, or returns false and leaves state alone when there is no
// intact file of this program and record. writeCachedTaps keeps a built state's taps; both are silent on failure.
// quiet: nothing is printed (the library's use).
bool readCachedTaps(const FilterRecord& record, FilterState* state, bool quiet = false);
// The same, quietly, with the taps left in the read-only copy of the file for
// the rest of the process instead of copied again (sharedFilter's use: those
// taps are never freed).
bool takeCachedTaps(const FilterRecord& record, FilterState* state);
void writeCachedTaps(const FilterRecord& record, const FilterState& state);
// The same build from any record into any state (tests and tools use it);
// quiet, it prints nothing and only returns its status. It runs on one thread
// for threads 1, else on two, and leaves no thread behind.
quillon_status buildFilter(const FilterRecord& record, FilterState* state, bool quiet = false, int threads = 2);
// The built taps of catalogue record filterIndex for the library: built (or
// read from the cache of built taps) by the first caller, quietly, then shared
// read-only by every caller of the process, from any thread. Null with *status
// set when the index is out of range or the build fails. The build runs on
// one thread for threads 1, else on two.
const FilterState* sharedFilter(int32_t filterIndex, int* status, int threads = 2);

// The step decoding of a record: x = startValue, then for each step q,
// x = x + (q * deltaScale + deltaOffset), stored after every step. Every
// operation is rounded to double in this order (no fused multiply-add, no
// wider intermediates), so every machine decodes the same bits.
void decodeSteps(const uint32_t* steps, int count, double startValue, double deltaScale, double deltaOffset,
                 double* values);

// The pre-decimators that bring 352.8 kHz input to 88.2 kHz, and 192 and 384
// kHz input to 96 kHz, before the record's filter of a 44.1 kHz output, and 384
// kHz input to 192 kHz before the filter of an 88.2 kHz output: short
// linear-phase low-passes, flat within 1e-11 up to 99.55 % of the output's
// Nyquist frequency (21.95 kHz at 44.1 kHz) and at least 200 dB down wherever a
// frequency would fold into the output band at the decimated rate.
struct DecimatorDesign {
    uint32_t inputRate;   // Hz; the decimated rate is inputRate / factor
    int factor;           // 2 or 4
    int tapCount;         // odd; (tapCount - 1) / 2 is a multiple of factor
    double cutoff;        // Hz, half the decimated rate
    double beta;          // of the Kaiser window
    uint32_t outputRate;  // the conversion's output, whose band it keeps
};
inline constexpr int maxDecimatorTaps = 145;
// Every design, by input rate.
std::span<const DecimatorDesign> decimatorDesigns();
// The design for a pair of rates (44.1 kHz output when none is named), or null
// for an input fed to the record's filter as it is.
const DecimatorDesign* decimatorDesign(uint32_t inputRate, uint32_t outputRate = 44100);
// Computes the taps (unit gain at 0 Hz) into taps[0 ... tapCount - 1]; the tap
// count, or 0 for a pair without a design.
int designDecimator(uint32_t inputRate, double* taps, uint32_t outputRate = 44100);
int designDecimator(const DecimatorDesign& design, double* taps);
// The interpolator by 2 that takes 44.1 kHz input, filtered to 96 kHz, on to
// 192 kHz, which the common rate of a 44.1 kHz lower rate does not hold: the
// 192 kHz decimator's taps, whose stop band lies on the images of the band
// below 22.05 kHz. Null for every other pair.
const DecimatorDesign* interpolatorDesign(uint32_t inputRate, uint32_t outputRate);
