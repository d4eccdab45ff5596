// WAV fixtures built in memory: format records, chunks, whole files, and
// streams to hand to the reader.
#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "engine/quantize/quantize.h"
#include "wav/wav.h"

struct WavChunk {
    std::string id;  // four characters
    std::vector<uint8_t> body;
};

// A consistent record: blockAlign = channels * bits / 8, byteRate = blockAlign * rate.
WavFormat makeFormat(uint16_t formatTag, uint16_t channelCount, uint32_t sampleRate, uint16_t bitsPerSample);
// A record with every field given, consistent or not.
WavFormat rawFormat(uint16_t formatTag, uint16_t channelCount, uint32_t sampleRate, uint16_t blockAlign,
                    uint16_t bitsPerSample);

void appendLe16(std::vector<uint8_t>& bytes, uint32_t value);
void appendLe32(std::vector<uint8_t>& bytes, uint32_t value);

// The 16-byte body of a plain "fmt " chunk.
std::vector<uint8_t> formatBody(const WavFormat& format);
// The 40-byte body of an extensible "fmt " chunk: format with tag 65534, valid
// bits, channel mask and the sub-format GUID whose first two bytes are subTag.
std::vector<uint8_t> extensibleFormatBody(const WavFormat& format, uint16_t validBits, uint16_t subTag);

// id, size word, body and the pad byte of an odd size.
std::vector<uint8_t> chunkBytes(const WavChunk& chunk);
// "RIFF", the size of what follows, "WAVE" and the chunks in order.
std::vector<uint8_t> riffBytes(const std::vector<WavChunk>& chunks);

// The big-endian pieces of AIFF fixtures: a value of count bytes appended; a
// COMM body (channels, frames, bits, and the rate as an 80-bit float); a FORM
// file of the type ("AIFF" or "AIFC") holding the chunks in order.
void appendBe(std::vector<uint8_t>& bytes, uint64_t value, int count);
std::vector<uint8_t> aiffCommBody(int channels, uint64_t frames, int bits, uint32_t rate);
std::vector<uint8_t> aiffBytes(const char* type, const std::vector<WavChunk>& chunks);
// A whole file: "fmt " (16 bytes), the extra chunks, then "data" with the samples.
std::vector<uint8_t> buildWavBytes(const WavFormat& format, const std::vector<WavChunk>& extraChunks,
                                   const std::vector<uint8_t>& sampleBytes);

// The chunk an output without carried metadata ends with: a LIST/INFO list
// whose ISFT tag names the program and its version.
std::vector<uint8_t> outputMarkBytes();
// A file as an earlier output of the program: the samples of a 44.1 kHz WAV
// file, then the mark.
std::vector<uint8_t> markedOutputBytes(int channels, uint32_t frames);

// Little-endian sample bytes: the low bytesPerSample bytes of every value.
std::vector<uint8_t> intSampleBytes(const std::vector<int32_t>& values, int bytesPerSample);
std::vector<uint8_t> floatSampleBytes(const std::vector<float>& values);
std::vector<uint8_t> doubleSampleBytes(const std::vector<double>& values);

// The body of a RIFF file's chunk id, or nothing; the last one when several.
std::vector<uint8_t> chunkBody(const std::vector<uint8_t>& file, const char* id);

// A tone with a little noise at full 24-bit resolution (16-bit values when
// bits is 16), interleaved, and a WAV file of such values.
std::vector<int32_t> toneValues(uint32_t frames, int channels, int bits);
std::vector<uint8_t> wavOf(const std::vector<int32_t>& values, int channels, uint32_t rate, int bits);

using FileHandle = std::unique_ptr<FILE, int (*)(FILE*)>;
// An anonymous temporary file holding bytes, positioned at its start.
FileHandle streamOf(const std::vector<uint8_t>& bytes);
// Everything a stream holds, from its start.
std::vector<uint8_t> streamBytes(FILE* stream);

// One block as the command line writes it: integer layouts quantized with the
// dither index (none for 32 bits) and the state, float layouts converted with
// their overs added to state's report; then packed into raw and written to
// out. 0, -1 for a layout or dither that is refused (nothing written, the
// state untouched), or -7 for a failed write.
int writeQuantized(QuantizerState* state, FILE* out, const WavFormat& format, const double* const channels[], void* raw,
                   int32_t count, int ditherType);
