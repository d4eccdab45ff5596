// The readers behind soundOpen for the containers this room walks itself
// besides WAV: AIFF and AIFC (their samples are plain words, decoded by the
// WAV decoders) and FLAC (through libFLAC, which reports every damaged frame).
// Each takes the file's first 12 bytes, already read, and leaves the input
// ready for its first block; QUILLON_OK, or QUILLON_INPUT_FORMAT with the
// reason in input->failure.
#pragma once
#include <cstdint>

#include "wav/soundInput.h"

quillon_status aiffOpen(const unsigned char* magic, SoundInput* input, WavMetadata* metadata);
quillon_status flacOpen(const unsigned char* magic, SoundInput* input, WavMetadata* metadata);

// Up to frames whole frames into rawBlock, in the layout readFrames hands the
// decoders (soundInput.cpp); the frames read. A failure is left in input.
int32_t aiffReadFrames(SoundInput* input, void* rawBlock, int32_t frames);
int32_t flacReadFrames(SoundInput* input, void* rawBlock, int32_t frames);
// Whether a FLAC stream decodes to at least one more frame.
bool flacHasMore(SoundInput* input);
void flacClose(SoundInput* input);

// A text tag no longer than this is a title or a comment; a longer one is left
// behind, with a note naming it (its INFO name) and its length.
inline constexpr size_t largestTag = 64 * 1024;
void noteTagLeftBehind(const char* infoId, uint64_t bytes);
