// What the reading and writing modules share inside wav/: their message
// prefixes and little-endian words.
#pragma once
#include <cstdint>
#include <cstring>

#include "wav/wav.h"

inline constexpr const char* readerPrefix = "WAVE>WAVReader: ";
inline constexpr const char* writerPrefix = "WAV>WavWriter: ";

inline uint32_t loadLe32(const unsigned char* bytes) {
    return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
}

inline void storeLe16(unsigned char* bytes, uint32_t value) {
    bytes[0] = static_cast<unsigned char>(value);
    bytes[1] = static_cast<unsigned char>(value >> 8);
}

inline void storeLe32(unsigned char* bytes, uint32_t value) {
    storeLe16(bytes, value);
    storeLe16(bytes + 2, value >> 16);
}

// Decodes count frames of a raw block in the layout of code (typeCode) to
// doubles, of which the first got were read; the rest decode as silence. Float
// samples beyond the headroom, NaN and infinities are repaired and counted in
// state at frame state->framesDecoded + k.
void decodeRawBlock(int32_t code, void* rawBlock, int channelCount, int32_t count, int32_t got,
                    double* const channels[2], WavDecodeState* state);
// The same for count frames of 8-byte floats, which land at channels[c][at ...].
void decodeDoubles(const void* rawBlock, int channelCount, int32_t count, double* const channels[2], int32_t at,
                   WavDecodeState* state);
