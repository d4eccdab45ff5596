/*
 * Assembles audio files in memory from the inside out: values become little-endian or big-endian
 * bytes, bytes become chunk bodies, and bodies are wrapped with sizes taken from the finished
 * content. Because an enclosing size is only known once its content exists, the file builders fill
 * the inner buffer first and put the header in front afterwards. Temporary streams carry such
 * images to code that reads or writes a FILE, and streamBytes brings the result back. The block
 * writer at the end runs quantizer, packer and file write in one call, keeping dither and clip
 * counts in the caller's state.
 */
#include "tests/wavSupport.h"

#include <bit>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "quillon/version.h"

WavFormat rawFormat(uint16_t formatTag, uint16_t channelCount, uint32_t sampleRate, uint16_t blockAlign,
                    uint16_t bitsPerSample) {
    WavFormat format{};
    format.formatTag = formatTag;
    format.channelCount = channelCount;
    format.sampleRate = sampleRate;
    // The product is taken in 32 bits and wraps beyond that: 4 bytes per frame at 44100 Hz gives
    // 176400.
    format.byteRate = uint32_t{blockAlign} * sampleRate;
    format.blockAlign = blockAlign;
    format.bitsPerSample = bitsPerSample;
    return format;
}

WavFormat makeFormat(uint16_t formatTag, uint16_t channelCount, uint32_t sampleRate, uint16_t bitsPerSample) {
    // Multiplying before dividing lets part bytes add up over the channels: two channels of 20
    // bits give 40 / 8 = 5, while one gives 20 / 8 = 2.
    return rawFormat(formatTag, channelCount, sampleRate, static_cast<uint16_t>(channelCount * bitsPerSample / 8),
                     bitsPerSample);
}

// Bits above the low 16 are dropped without notice, which is why appendLe32 can pass its whole
// value for the low half.
void appendLe16(std::vector<uint8_t>& bytes, uint32_t value) {
    bytes.push_back(static_cast<uint8_t>(value));
    bytes.push_back(static_cast<uint8_t>(value >> 8));
}

void appendLe32(std::vector<uint8_t>& bytes, uint32_t value) {
    appendLe16(bytes, value);
    appendLe16(bytes, value >> 16);
}

std::vector<uint8_t> formatBody(const WavFormat& format) {
    std::vector<uint8_t> body;
    appendLe16(body, format.formatTag);
    appendLe16(body, format.channelCount);
    appendLe32(body, format.sampleRate);
    appendLe32(body, format.byteRate);
    appendLe16(body, format.blockAlign);
    appendLe16(body, format.bitsPerSample);
    return body;
}

std::vector<uint8_t> extensibleFormatBody(const WavFormat& format, uint16_t validBits, uint16_t subTag) {
    WavFormat extensible = format;
    // Only the tag changes, and on a copy; rates, block align and container bits stay those of the
    // caller's record.
    extensible.formatTag = 0xFFFE;
    std::vector<uint8_t> body = formatBody(extensible);
    // The count of bytes after this field: 2 for the valid bits, 4 for the mask, 2 for subTag and
    // 14 for the tail. With 16 + 2 in front, the body comes to 40.
    appendLe16(body, 22);
    appendLe16(body, validBits);
    // One mask bit for mono and two for every other count, so more than two channels still name
    // just two speakers.
    appendLe32(body, format.channelCount == 1 ? 0x4 : 0x3);
    appendLe16(body, subTag);
    const uint8_t tail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    body.insert(body.end(), tail, tail + 14);
    return body;
}

std::vector<uint8_t> chunkBytes(const WavChunk& chunk) {
    std::vector<uint8_t> bytes(chunk.id.begin(), chunk.id.end());
    // Pads a short id with blanks and cuts a long one, so the size word always starts at offset 4.
    bytes.resize(4, ' ');
    // The size leaves out the pad byte: a body of 3 bytes records 3 but takes 4, making 12 bytes
    // with the header. chunkBody relies on the same rule when it steps on.
    appendLe32(bytes, static_cast<uint32_t>(chunk.body.size()));
    bytes.insert(bytes.end(), chunk.body.begin(), chunk.body.end());
    if (chunk.body.size() % 2 != 0) bytes.push_back(0);
    return bytes;
}

void appendBe(std::vector<uint8_t>& bytes, uint64_t value, int count) {
    // Starts with the highest of the count bytes, so 0x0102 in 2 bytes gives 01 02. A count above
    // 8 would shift by 64 or more, which is undefined.
    for (int k = count - 1; k >= 0; --k) bytes.push_back(static_cast<uint8_t>(value >> (8 * k)));
}

std::vector<uint8_t> aiffCommBody(int channels, uint64_t frames, int bits, uint32_t rate) {
    std::vector<uint8_t> comm;
    appendBe(comm, static_cast<uint64_t>(channels), 2);
    appendBe(comm, frames, 4);
    appendBe(comm, static_cast<uint64_t>(bits), 2);
    // The exponent, then the mantissa with its leading bit.
    const int exponent = std::bit_width(rate) - 1;
    // 16383 is the exponent bias of the 80-bit format. For 44100 the bit width is 16, the exponent
    // 15 and the stored word 16398. The rate must not be 0, as its exponent of -1 would make the
    // next shift 64.
    appendBe(comm, static_cast<uint64_t>(16383 + exponent), 2);
    // Moves the leading one to bit 63, since this format stores that bit: 44100 is shifted by 48.
    appendBe(comm, uint64_t{rate} << (63 - exponent), 8);
    return comm;
}

std::vector<uint8_t> aiffBytes(const char* type, const std::vector<WavChunk>& chunks) {
    std::vector<uint8_t> form(type, type + 4);
    for (const WavChunk& chunk : chunks) {
        form.insert(form.end(), chunk.id.begin(), chunk.id.end());
        appendBe(form, chunk.body.size(), 4);
        form.insert(form.end(), chunk.body.begin(), chunk.body.end());
    }
    std::vector<uint8_t> file = {'F', 'O', 'R', 'M'};
    // Counts the four type bytes and the chunks, but not the eight bytes of "FORM" and the size
    // itself.
    appendBe(file, form.size(), 4);
    file.insert(file.end(), form.begin(), form.end());
    return file;
}

std::vector<uint8_t> riffBytes(const std::vector<WavChunk>& chunks) {
    std::vector<uint8_t> content = {'W', 'A', 'V', 'E'};
    for (const WavChunk& chunk : chunks) {
        std::vector<uint8_t> bytes = chunkBytes(chunk);
        content.insert(content.end(), bytes.begin(), bytes.end());
    }
    std::vector<uint8_t> file = {'R', 'I', 'F', 'F'};
    // The content already holds "WAVE", so this is the file length minus 8.
    appendLe32(file, static_cast<uint32_t>(content.size()));
    file.insert(file.end(), content.begin(), content.end());
    return file;
}

std::vector<uint8_t> buildWavBytes(const WavFormat& format, const std::vector<WavChunk>& extraChunks,
                                   const std::vector<uint8_t>& sampleBytes) {
    std::vector<WavChunk> chunks = {{"fmt ", formatBody(format)}};
    chunks.insert(chunks.end(), extraChunks.begin(), extraChunks.end());
    chunks.push_back({"data", sampleBytes});
    return riffBytes(chunks);
}

// Negative values keep their two's complement bytes: -2 in 2 bytes is FE FF. The width can be at
// most 4, the size of the value.
std::vector<uint8_t> intSampleBytes(const std::vector<int32_t>& values, int bytesPerSample) {
    std::vector<uint8_t> bytes;
    for (int32_t value : values)
        for (int b = 0; b < bytesPerSample; ++b)
            bytes.push_back(static_cast<uint8_t>(static_cast<uint32_t>(value) >> (8 * b)));
    return bytes;
}

std::vector<uint8_t> doubleSampleBytes(const std::vector<double>& values) {
    std::vector<uint8_t> bytes(8 * values.size());
    // An empty vector may hand out a null pointer, which memcpy must not get even for zero bytes.
    if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

std::vector<uint8_t> floatSampleBytes(const std::vector<float>& values) {
    std::vector<int32_t> words;
    for (float value : values) {
        int32_t word;
        // Takes the bit pattern rather than the numeric value: 1.0f becomes 0x3F800000 and is
        // stored as 00 00 80 3F.
        std::memcpy(&word, &value, 4);
        words.push_back(word);
    }
    return intSampleBytes(words, 4);
}

FileHandle streamOf(const std::vector<uint8_t>& bytes) {
    // When no temporary file can be made the handle is null, and is returned so; the deleter does
    // not run on null.
    FileHandle stream(std::tmpfile(), &std::fclose);
    if (stream) {
        if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), stream.get());
        std::rewind(stream.get());
    }
    return stream;
}

std::vector<uint8_t> streamBytes(FILE* stream) {
    // Buffered output has to reach the file before the stream turns from writing to reading.
    // Afterwards the position is at the end.
    std::fflush(stream);
    std::rewind(stream);
    std::vector<uint8_t> bytes;
    int c;
    while ((c = std::fgetc(stream)) != EOF) bytes.push_back(static_cast<uint8_t>(c));
    return bytes;
}

std::vector<uint8_t> outputMarkBytes() {
    std::vector<uint8_t> info = {'I', 'N', 'F', 'O'};
    const std::string software = QUILLON_SOFTWARE;
    std::vector<uint8_t> value(software.begin(), software.end());
    // The terminating zero is part of the tag's body and counts in its size. If that size is odd,
    // chunkBytes adds a pad byte, which the enclosing LIST then counts.
    value.push_back(0);
    std::vector<uint8_t> tag = chunkBytes({"ISFT", value});
    info.insert(info.end(), tag.begin(), tag.end());
    return chunkBytes({"LIST", info});
}

std::vector<uint8_t> markedOutputBytes(int channels, uint32_t frames) {
    std::vector<uint8_t> samples(frames * 2 * static_cast<size_t>(channels), 0);
    std::vector<uint8_t> mark = outputMarkBytes();
    std::vector<uint8_t> bytes = buildWavBytes(makeFormat(1, static_cast<uint16_t>(channels), 44100, 16), {}, samples);
    bytes.insert(bytes.end(), mark.begin(), mark.end());
    std::vector<uint8_t> riffSize;
    // riffBytes fixed its size before the mark was appended, so the word at offset 4 is written
    // anew to take in the mark.
    appendLe32(riffSize, static_cast<uint32_t>(bytes.size() - 8));
    std::copy(riffSize.begin(), riffSize.end(), bytes.begin() + 4);
    return bytes;
}

std::vector<uint8_t> chunkBody(const std::vector<uint8_t>& file, const char* id) {
    auto sizeAt = [&](size_t at) {
        return file[at] | file[at + 1] << 8 | file[at + 2] << 16 | static_cast<uint32_t>(file[at + 3]) << 24;
    };
    std::vector<uint8_t> body;
    // Chunks start after "RIFF", the size and "WAVE", 12 bytes in all. The condition keeps the id
    // and size reads inside the file, and a file too short for one chunk header gives an empty
    // body.
    for (size_t at = 12; at + 8 <= file.size();) {
        const uint32_t size = sizeAt(at + 4);
        // A matching chunk whose stated size runs past the end is not copied, so an earlier match
        // stays in place.
        if (std::memcmp(&file[at], id, 4) == 0 && at + 8 + size <= file.size())
            body.assign(file.begin() + static_cast<std::ptrdiff_t>(at + 8),
                        file.begin() + static_cast<std::ptrdiff_t>(at + 8 + size));
        at += 8 + size + (size & 1);
    }
    return body;
}

std::vector<int32_t> toneValues(uint32_t frames, int channels, int bits) {
    std::vector<int32_t> values;
    // A fixed start makes each call with the same arguments return the same values.
    uint32_t noise = 11;
    // The tone peaks at 0.4 of full scale, about 13107 for 16 bits, which leaves room for the
    // noise.
    const double scale = std::ldexp(0.4, bits - 1);
    for (uint32_t k = 0; k < frames; ++k) {
        for (int c = 0; c < channels; ++c) {
            // Unsigned wrap-around is part of the generator. Its top four bits give 0 to 15, so
            // the noise added below lies between -8 and 7. The channel number shifts the sine's
            // phase by one radian, so channels differ.
            noise = noise * 1664525u + 1013904223u;
            values.push_back(static_cast<int32_t>(std::lrint(scale * std::sin(0.0652 * k + c))) +
                             static_cast<int32_t>(noise >> 28) - 8);
        }
    }
    return values;
}

std::vector<uint8_t> wavOf(const std::vector<int32_t>& values, int channels, uint32_t rate, int bits) {
    return buildWavBytes(makeFormat(1, static_cast<uint16_t>(channels), rate, static_cast<uint16_t>(bits)), {},
                         intSampleBytes(values, bits / 8));
}

int writeQuantized(QuantizerState* state, FILE* out, const WavFormat& format, const double* const channels[], void* raw,
                   int32_t count, int ditherType) {
    if (format.formatTag == 3) {
        // Starts from the totals so far, so that overs add up across blocks. They go back into the
        // state only after packing succeeds, and ditherType plays no part for floats.
        WavOvers overs{state->report.clippedSamples, state->report.peak};
        const int packed = wavPackFloats(format, channels, count, raw, &overs);
        if (packed != 0) return packed;
        state->report = ClipReport{overs.samples, overs.peak};
        return wavWriteImage(out, format, raw, count);
    }
    // The index is replaced before it is checked, so a 32-bit layout accepts whatever ditherType
    // it is given.
    const QuantizeFormat quantized{format.channelCount, format.bitsPerSample,
                                   format.bitsPerSample == 32 ? ditherNone : ditherType};
    // At least one word is allocated even for zero frames or channels, and a negative count cannot
    // turn into a huge size.
    std::vector<int32_t> words(static_cast<size_t>(std::max(count, 1)) * std::max<int>(format.channelCount, 1));
    // Packing zero frames tries the layout before quantizeBlock can advance the dither or the clip
    // counts. The packer is asked first, so a bad layout gets its message even when the dither
    // index is bad too.
    if (wavPackIntegers(format, words.data(), 0, raw) != 0 || !quantizeFormatValid(quantized)) return -1;
    if (count > 0) quantizeBlock(quantized, state, channels, count, words.data());
    const int packed = wavPackIntegers(format, words.data(), count, raw);
    return packed != 0 ? packed : wavWriteImage(out, format, raw, count);
}
