// The RIFF/WAVE container, PCM decoding (WAVReader) and PCM encoding with
// dither (WavWriter). Streams are opened and closed by the caller.
#pragma once
#include <cstdint>
#include <cstdio>

// The exact byte image of the first 16 bytes of a "fmt " chunk body.
struct WavFormat {
    uint16_t formatTag;
    uint16_t channelCount;
    uint32_t sampleRate;
    uint32_t byteRate;
    uint16_t blockAlign;
    uint16_t bitsPerSample;
};
static_assert(sizeof(WavFormat) == 16);

// bitsPerSample + 100 * blockAlign + 1000 * formatTag: the key of a sample layout.
int32_t typeCode(const WavFormat& format);

// Walks to the first "data" chunk. 0; -2 when the file is not RIFF/WAVE, ends
// inside its header or a format chunk, or reaches "data" without a format of
// non-zero block align and channel count; -3 when it ends (or meets a zero
// chunk identifier) before "data".
// An extensible format chunk with a PCM or float sub-format is reported with
// format tag 1 or 3, so that it decodes like the plain layout.
int wavOpen(FILE* in, WavFormat* format, uint32_t* frameCount);
// Writes the fixed 44-byte header. 0, -3 for a null stream, -5 when a write fails.
int wavCreate(FILE* out, WavFormat* format, uint32_t sampleRate, uint32_t bitsPerSample,
              uint32_t channelCount, uint32_t frameCount);

// 0 when decoding recognises the layout; otherwise prints the reader's
// "Unrecognised format!" message and returns -1. Reads nothing.
int wavCheckLayout(const WavFormat& format);

// Reads count frames (0 ... 96000) and leaves channel c's samples as doubles at
// channels[c][0 ...]. Frames the stream could not deliver decode as silence;
// framesRead (may be null) receives the number of whole frames really read.
// 0, also for a layout wavCheckLayout refuses (message printed, nothing read,
// the outputs silenced); -1, nothing read, for a count beyond 0 ... 96000 or a
// channel count beyond 1 ... 2.
int wavReadBlock(FILE* in, const WavFormat& format, void* rawBlock, double* const channels[2],
                 int32_t count, int32_t* framesRead = nullptr);

// Encodes count frames (16-bit with optional shaped TPDF dither, or 32-bit)
// and appends them. 0, or -7 when the write did not complete or had no bytes.
// A layout other than 16 or 32-bit integer PCM of one or two channels, or a
// dither index other than 0 and 1 on the 16-bit path, prints its message,
// writes nothing and returns -1.
int wavWriteBlock(FILE* out, const WavFormat& format, const double* const channels[2], void* rawBlock,
                  int32_t count, int32_t ditherType);

// The sample rate of a file's format chunk, read quietly; 0, or negative when
// the file cannot be read or is not a RIFF/WAVE file with a format chunk.
int wavPeekSampleRate(const char* path, uint32_t* sampleRate);

// Where the shaped dither stands: the uniform generator's seed and the last
// uniform value drawn.
struct DitherState {
    uint32_t seed;
    int32_t previous;
};
// The dither of all 16-bit output of the process, carried across blocks and
// files, never reset: {42, 69} at start. wavWriteBlock continues it (and adds
// to the clip report) under one lock, so blocks written from different threads
// each take a whole run of it; tests set it between writes.
extern DitherState ditherState;

// What the encoder had to saturate since the last reset: the number of output
// samples clipped and the largest magnitude of the signal handed to it.
struct ClipReport {
    uint64_t clippedSamples;
    double peak;
};
void resetClipReport();
ClipReport clipReport();
