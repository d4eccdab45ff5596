// Arbitrary bytes as an input file, read the way a conversion reads it: the
// header walk, the channel and rate checks, the layout check and then blocks of
// up to one second of frames. Every decoded block is compared with a plain
// decoding of the same bytes, so a wrong sample is caught as surely as a crash,
// and the same bytes read as a pipe (no seeking) must give the same header and
// the same first block. Bytes that are no WAV, RF64 or BW64 file go through
// the conversion's own entry, soundOpen, to the AIFF and FLAC readers or to
// libsndfile (CAF, Wave64): whatever they make of them, each decoded sample
// must be audio.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "wav/soundInput.h"
#include "wav/wav.h"

namespace {

constexpr int32_t maxBlockFrames = wavMaxBlockFrames;

// Owned by the target for the whole process, as a conversion owns them for a
// run: rawBlock of two channels' worth of 4-byte words (aligned for the
// 8-byte floats libsndfile delivers) and one double buffer per channel.
struct Buffers {
    std::vector<uint64_t> rawBlock = std::vector<uint64_t>(maxBlockFrames);
    std::vector<double> channels[2] = {std::vector<double>(maxBlockFrames), std::vector<double>(maxBlockFrames)};
};

Buffers& buffers() {
    static Buffers* shared = new Buffers;
    return *shared;
}

[[noreturn]] void fail(const char* what, long long a, long long b) {
    std::fprintf(stderr, "readerFuzz: %s (%lld, %lld)\n", what, a, b);
    std::abort();
}

int containerBytes(int32_t code) {
    switch (code) {
    case 1216:
    case 1416: return 2;
    case 1324:
    case 1624: return 3;
    case 1424:
    case 1824:
    case 1432:
    case 1832:
    case 3432:
    case 3832: return 4;
    case 3864:
    case 4664: return 8;
    default: return 0;
    }
}

int32_t loadWord(const uint8_t* p) {
    uint32_t word = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
    int32_t value;
    std::memcpy(&value, &word, 4);
    return value;
}

// A float sample as audio: NaN and infinities silence, the rest within +-16
// (+24 dBFS); repairs counts what changed.
double asAudio(double value, uint64_t* repairs) {
    if (std::isfinite(value) && std::fabs(value) <= wavHeadroom) return value;
    ++*repairs;
    return std::isfinite(value) ? std::copysign(wavHeadroom, value) : 0.0;
}

double finiteOrSilence(int32_t word, uint64_t* repairs) {
    float value;
    std::memcpy(&value, &word, 4);
    return asAudio(value, repairs);
}

// The sample the decoder should give for one container of the file; the
// 24-in-4 layouts read the whole file as floats when its first word is 1.0f.
double expectedSample(int32_t code, const uint8_t* p, bool fileIsFloat, uint64_t* repairs) {
    switch (code) {
    case 1216:
    case 1416: return static_cast<int16_t>(p[0] | p[1] << 8) / 32768.0;
    case 1324:
    case 1624: {
        uint32_t packed = uint32_t{p[0]} << 8 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 24;
        int32_t word;
        std::memcpy(&word, &packed, 4);
        return std::ldexp(static_cast<double>(word), -31);
    }
    case 1424:
    case 1824:
        return fileIsFloat ? finiteOrSilence(loadWord(p), repairs) : std::ldexp(static_cast<double>(loadWord(p)), -23);
    case 1432:
    case 1832: return std::ldexp(static_cast<double>(loadWord(p)), -31);
    case 3864:
    case 4664: {
        double value;
        std::memcpy(&value, p, 8);
        return asAudio(value, repairs);
    }
    default: return finiteOrSilence(loadWord(p), repairs);
    }
}

void checkBlock(const std::vector<uint8_t>& file, long start, const WavFormat& format, int32_t count, int32_t got,
                const double* const channels[2], double untouched, bool fileIsFloat, uint64_t* repairs) {
    int32_t code = typeCode(format);
    int channelCount = format.channelCount;
    size_t bytes = static_cast<size_t>(containerBytes(code));
    size_t frameBytes = bytes * channelCount;
    const uint8_t* block = file.data() + start;
    for (int c = 0; c < channelCount; ++c) {
        for (int32_t k = 0; k < count; ++k) {
            double want = k < got ? expectedSample(code, block + k * frameBytes + c * bytes, fileIsFloat, repairs)
                                  : 0.0;
            double have = channels[c][k];
            if (!(have == want) || std::signbit(have) != std::signbit(want))
                fail("sample differs (channel, frame)", c, k);
        }
    }
    if (channelCount == 1 && channels[1][0] != untouched) fail("mono block wrote channel 1", 0, 0);
}

// The same bytes as a pipe would deliver them: read in pieces of any size the
// reader asks for, and no seeking.
struct Pipe {
    const uint8_t* data;
    size_t size;
    size_t at;
};

ssize_t readPipe(void* cookie, char* buffer, size_t size) {
    auto* pipe = static_cast<Pipe*>(cookie);
    size_t n = std::min(size, pipe->size - pipe->at);
    std::memcpy(buffer, pipe->data + pipe->at, n);
    pipe->at += n;
    return static_cast<ssize_t>(n);
}

int seekPipe(void*, off64_t*, int) {
    errno = ESPIPE;
    return -1;
}

// A stream walks the header as a file does and delivers the same first block.
void checkAsPipe(const std::vector<uint8_t>& file, int opened, const WavFormat& format, const WavData& data,
                 const double* const channels[2], int32_t count, int32_t got) {
    Pipe pipe{file.data(), file.size(), 0};
    FILE* stream = fopencookie(&pipe, "rb", cookie_io_functions_t{readPipe, nullptr, seekPipe, nullptr});
    if (!stream) return;
    WavFormat streamFormat{};
    WavData streamData{};
    int status = wavReadHeader(stream, &streamFormat, &streamData, true);
    if (status != opened) fail("a pipe's header walk ends otherwise (pipe, file)", status, opened);
    if (status == 0 && (std::memcmp(&streamFormat, &format, sizeof format) != 0 ||
                        streamData.frameCount != data.frameCount || streamData.lengthUnknown != data.lengthUnknown))
        fail("a pipe's header reads otherwise", 0, 0);
    if (status == 0 && count > 0) {
        Buffers& shared = buffers();
        std::vector<double> left(maxBlockFrames), right(maxBlockFrames);
        double* const mine[2] = {left.data(), right.data()};
        int32_t streamGot = -1;
        wavReadBlock(stream, format, shared.rawBlock.data(), mine, count, &streamGot);
        if (streamGot != got) fail("a pipe's first block holds other frames (pipe, file)", streamGot, got);
        for (int c = 0; c < format.channelCount; ++c)
            if (std::memcmp(mine[c], channels[c], sizeof(double) * count) != 0) fail("a pipe decodes otherwise", c, 0);
    }
    std::fclose(stream);
}

// Opens bytes of another container as a conversion does; 0 when it can be
// decoded (one or two channels, a layout the decoders know).
int openOther(FILE* in, SoundInput* input) {
    WavMetadata metadata;
    const int opened = soundOpen(in, input, &metadata);
    if (opened != QUILLON_OK && opened != QUILLON_INPUT_FORMAT) fail("soundOpen code", opened, 0);
    if (opened != 0) return opened;
    if (input->kind == SoundKind::wav) fail("another container read as WAV", 0, 0);
    const int channelCount = input->format.channelCount;
    if (channelCount < 1 || channelCount > 2 || wavCheckLayout(input->format) != 0) return 1;
    return 0;
}

// Reads up to three full blocks; a block's frames beyond those read are
// silence, and every frame is audio: finite and within the headroom. The
// first block is left in first (frames, then its channels' samples).
void readOther(SoundInput* input, std::vector<double>* first, int32_t* firstFrames) {
    Buffers& shared = buffers();
    double* const channels[2] = {shared.channels[0].data(), shared.channels[1].data()};
    const double untouched = -12345.0;
    const int channelCount = input->format.channelCount;
    for (int block = 0; block < 3; ++block) {
        shared.channels[1][0] = untouched;
        int32_t got = -1;
        const int status = soundReadBlock(input, shared.rawBlock.data(), channels, maxBlockFrames, &got);
        if (status != QUILLON_OK && status != QUILLON_INPUT_UNREADABLE) fail("soundReadBlock status", status, 0);
        if (got < 0 || got > maxBlockFrames) fail("frames read out of range", got, maxBlockFrames);
        for (int c = 0; c < channelCount; ++c) {
            for (int32_t k = 0; k < maxBlockFrames; ++k) {
                const double value = channels[c][k];
                if (!std::isfinite(value) || std::fabs(value) > wavHeadroom) fail("no audio (channel, frame)", c, k);
                if (k >= got && value != 0.0) fail("no silence after the frames read (channel, frame)", c, k);
            }
        }
        if (channelCount == 1 && channels[1][0] != untouched) fail("mono block wrote channel 1", 0, 0);
        if (block == 0) {
            *firstFrames = got;
            first->clear();
            for (int c = 0; c < channelCount; ++c) first->insert(first->end(), channels[c], channels[c] + got);
        }
        if (status != 0 || got < maxBlockFrames) break;
    }
}

// The same bytes from a file and from a pipe: when both open, they describe
// the same samples and decode the same first frames (a pipe's length is not
// known, so either may hold more of them).
void checkOtherContainer(const std::vector<uint8_t>& file) {
    FILE* in = fmemopen(const_cast<uint8_t*>(file.data()), file.size(), "rb");
    if (!in) return;
    std::vector<double> fromFile, fromPipe;
    int32_t fileFrames = 0, pipeFrames = 0;
    WavFormat format{};
    int opened;
    {
        SoundInput input;
        opened = openOther(in, &input);
        if (opened == 0) {
            format = input.format;
            readOther(&input, &fromFile, &fileFrames);
        }
    }
    std::fclose(in);
    Pipe pipe{file.data(), file.size(), 0};
    FILE* stream = fopencookie(&pipe, "rb", cookie_io_functions_t{readPipe, nullptr, seekPipe, nullptr});
    if (!stream) return;
    {
        SoundInput input;
        if (openOther(stream, &input) == 0 && opened == 0) {
            if (std::memcmp(&input.format, &format, sizeof format) != 0)
                fail("a pipe's samples are described otherwise", 0, 0);
            readOther(&input, &fromPipe, &pipeFrames);
            const int32_t both = std::min(fileFrames, pipeFrames);
            for (int c = 0; c < format.channelCount; ++c)
                for (int32_t k = 0; k < both; ++k)
                    if (fromPipe[static_cast<size_t>(c) * pipeFrames + k] !=
                        fromFile[static_cast<size_t>(c) * fileFrames + k])
                        fail("a pipe decodes otherwise (channel, frame)", c, k);
        }
    }
    std::fclose(stream);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The reader's messages would drown the fuzzer's own report on stderr.
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::vector<uint8_t> file(data, data + size);
    if (size >= 12 && !wavIsOwnContainer(data)) {
        checkOtherContainer(file);
        return 0;
    }
    FILE* in = fmemopen(file.data(), file.size(), "rb");
    if (!in) return 0;

    WavFormat format{};
    WavData header{};
    WavMetadata metadata;
    int opened = wavReadHeader(in, &format, &header, false, &metadata);
    if (opened != 0) {
        if (opened != QUILLON_INPUT_FORMAT) fail("wavReadHeader code", opened, 0);
        checkAsPipe(file, opened, format, header, nullptr, 0, 0);
        std::fclose(in);
        return 0;
    }
    const int64_t frameCount = static_cast<int64_t>(std::min<uint64_t>(header.frameCount, INT64_MAX / 2));
    long start = std::ftell(in);
    if (start < 12 || static_cast<size_t>(start) > size) fail("data starts outside the file", start, 0);
    // The chunks after the samples are looked for and the stream put back.
    if (format.blockAlign != 0) wavReadTrailingMetadata(in, header, format.blockAlign, &metadata);
    if (std::ftell(in) != start) fail("the metadata walk moved the stream", std::ftell(in), start);
    // Frames of no bytes are read only in a file of no channels (which the
    // conversion refuses for them), and count as none.
    if (format.blockAlign == 0) {
        if (format.channelCount != 0 || frameCount != 0)
            fail("frames of no bytes (channels, frames)", format.channelCount, frameCount);
        checkAsPipe(file, opened, format, header, nullptr, 0, 0);
        std::fclose(in);
        return 0;
    }

    const int channelCount = format.channelCount;
    const int32_t rate = static_cast<int32_t>(format.sampleRate);
    if (channelCount < 1 || channelCount > 2 || (rate != 48000 && rate != 96000) || wavCheckLayout(format) != 0) {
        checkAsPipe(file, opened, format, header, nullptr, 0, 0);
        std::fclose(in);
        return 0;
    }

    // A file that claims more than it holds is read on into one block of
    // silence, which is also how full one-second blocks are reached without
    // megabytes of input.
    size_t frameBytes = static_cast<size_t>(channelCount) * containerBytes(typeCode(format));
    int64_t present = static_cast<int64_t>((size - start) / frameBytes);
    int64_t framesLeft = std::min<int64_t>({frameCount, present + rate, 3 * int64_t{rate}});
    bool firstBlock = true;

    Buffers& shared = buffers();
    double* const channels[2] = {shared.channels[0].data(), shared.channels[1].data()};
    const double untouched = -12345.0;
    // One decoding of the file: the 24-in-4 layouts decide from its first word.
    WavDecodeState decoding;
    const bool fileIsFloat = frameBytes / channelCount == 4 && present > 0 &&
                             static_cast<uint32_t>(loadWord(file.data() + start)) == 0x3F800000u;
    uint64_t repairs = 0;
    while (framesLeft > 0) {
        int32_t count = static_cast<int32_t>(std::min<int64_t>(framesLeft, rate));
        shared.channels[1][0] = untouched;
        long before = std::ftell(in);
        int32_t got = -1;
        int status = wavReadBlock(in, format, shared.rawBlock.data(), channels, count, &got, &decoding);
        if (status != 0) fail("wavReadBlock status", status, 0);
        if (got < 0 || got > count) fail("frames read out of range", got, count);
        long after = std::ftell(in);
        long expectedAfter = static_cast<long>(std::min<size_t>(before + count * frameBytes, size));
        if (after != expectedAfter) fail("stream position after a block", after, expectedAfter);
        int64_t whole = std::min<int64_t>(count, static_cast<int64_t>((size - before) / frameBytes));
        if (got != whole) fail("frames read", got, whole);
        checkBlock(file, before, format, count, got, channels, untouched, fileIsFloat, &repairs);
        if (firstBlock) checkAsPipe(file, opened, format, header, channels, count, got);
        firstBlock = false;
        framesLeft -= count;
    }
    if (decoding.nonFinite + decoding.clamped != repairs)
        fail("float samples repaired", static_cast<int64_t>(decoding.nonFinite + decoding.clamped),
             static_cast<int64_t>(repairs));
    if (firstBlock) checkAsPipe(file, opened, format, header, nullptr, 0, 0);
    std::fclose(in);
    return 0;
}
