#include "wav/channelBuffers.h"

#include <bit>

// Sample words are moved between the file image and these areas bit for bit and
// read back as native integers, which is only the file's little-endian order on
// a little-endian machine.
static_assert(std::endian::native == std::endian::little);

// One block for both channels: the packed 24-bit decoding lays channel 1's run
// directly after channel 0's, wherever the block's length puts it, so the two
// areas must stay adjacent.
alignas(64) unsigned char channelArea[2 * channelAreaBytes];

// The views are addresses only: every access goes through the primitives, which
// copy bytes, so the differently typed views never alias through typed loads.
int16_t* const chanS16[2] = {reinterpret_cast<int16_t*>(channelArea),
                             reinterpret_cast<int16_t*>(channelArea + channelAreaBytes)};
int16_t* const chanS16Out[2] = {reinterpret_cast<int16_t*>(channelArea),
                                reinterpret_cast<int16_t*>(channelArea + channelAreaBytes)};
int32_t* const chanS32[2] = {reinterpret_cast<int32_t*>(channelArea),
                             reinterpret_cast<int32_t*>(channelArea + channelAreaBytes)};
float* const chanF32[2] = {reinterpret_cast<float*>(channelArea),
                           reinterpret_cast<float*>(channelArea + channelAreaBytes)};
float* const chanF32Out[2] = {reinterpret_cast<float*>(channelArea),
                              reinterpret_cast<float*>(channelArea + channelAreaBytes)};
