// The output stage's last word on an AIFF or FLAC file: what libsndfile wrote
// is opened again through libsndfile before it may take the output's place,
// and a file it cannot read back is a failed write.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "app/outputSamples.h"
#include "tests/testSupport.h"
#include "wav/soundInput.h"
#include "wav/soundOutput.h"

namespace {

struct ReadBackCase {
    const char* name;
    size_t titleBytes;  // of a title handed to libsndfile past the stage's own cut
    const char* mode;   // of the stream the output is written to
    int status;
};

TEST(SoundOutput, AnAiffFileThatDoesNotReadBackIsAFailedWrite) {
    const ReadBackCase cases[] = {
        {"a title libsndfile reads back", 100, "w+b", 0},
        // libsndfile reads no AIFF text chunk beyond 8 KB.
        {"a title it cannot read back", 20000, "w+b", QUILLON_WRITE_FAILED},
        // Standard output sent to a file is written for writing alone: it cannot be read.
        {"a stream that cannot be read", 20000, "wb", 0},
    };
    ScratchDir dir;
    for (const ReadBackCase& c : cases) {
        SCOPED_TRACE(c.name);
        FILE* out = std::fopen(dir.file("out.aif").c_str(), c.mode);
        ASSERT_NE(out, nullptr);
        {
            SoundOutput output;
            soundPrepare(&output, SoundContainer::aiff, out, "out.aif", true, 16, false, 2, 44100, true, WavMetadata{});
            wavAddInfoTag(&output.metadata, "INAM", std::string(c.titleBytes, 't').c_str());
            ASSERT_EQ(soundCreate(&output, 44100, 441), 0);
            OutputSamples samples;
            ASSERT_EQ(startSamples(&samples, nullptr, 2, 16, false, QUILLON_DITHER_NONE), 0);
            const std::vector<double> left(441, 0.25), right(441, -0.25);
            const double* const channels[2] = {left.data(), right.data()};
            std::vector<unsigned char> raw(8 * 2 * 441);
            ASSERT_EQ(writeSamples(&samples, &output, channels, raw.data(), 441), 0);
            testing::internal::CaptureStderr();
            EXPECT_EQ(soundFinish(&output, 441), c.status);
            const std::string errors = testing::internal::GetCapturedStderr();
            EXPECT_EQ(errors.find("out.aif: the AIFF file written does not read back: ") == 0, c.status != 0) << errors;
        }
        std::fclose(out);
    }
}

// The filtered doubles of an album go to a scratch file of RF64: its frames are
// bounded by their 32-bit count, not by a WAV file's 4 GB, and it reads back
// exactly, whatever frame count its header was first given.
TEST(SoundOutput, AWideScratchFileHasNoFourGigabyteBound) {
    ScratchDir dir;
    const std::string path = dir.file("scratch.wav");
    FILE* out = std::fopen(path.c_str(), "w+b");
    ASSERT_NE(out, nullptr);
    constexpr int32_t frames = 1000;
    std::vector<double> left(frames), right(frames);
    for (int32_t k = 0; k < frames; ++k) {
        left[k] = 1.0 / (k + 3);
        right[k] = -0.7 + 1e-9 * k;
    }
    {
        SoundOutput output;
        soundPrepare(&output, SoundContainer::wav, out, "scratch", true, 64, true, 2, 96000, true, WavMetadata{});
        const int64_t plain = soundLargestFrames(output);
        soundMakeWide(&output);
        // 16 bytes a frame: a WAV file stops short of 270 million, some 100 minutes at 44.1 kHz.
        EXPECT_LT(plain, int64_t{1} << 28);
        EXPECT_EQ(soundLargestFrames(output), int64_t{0xFFFFFFFE});
        ASSERT_EQ(soundCreate(&output, 44100, 0), 0);  // the header is written again with the count
        OutputSamples samples;
        ASSERT_EQ(startSamples(&samples, nullptr, 2, 64, true, QUILLON_DITHER_NONE), 0);
        const double* const channels[2] = {left.data(), right.data()};
        std::vector<unsigned char> raw(8 * 2 * frames);
        ASSERT_EQ(writeSamples(&samples, &output, channels, raw.data(), frames), 0);
        ASSERT_EQ(soundFinish(&output, frames), 0);
    }
    const std::vector<uint8_t> bytes = readBytes(path);
    ASSERT_EQ(bytes.size(), 80u + 16u * frames);  // no chunks beside the samples, not even the maker's mark
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RF64");
    std::rewind(out);
    SoundInput input;
    ASSERT_EQ(soundOpen(out, &input, nullptr), 0);
    EXPECT_EQ(input.format.sampleRate, 44100u);
    EXPECT_EQ(input.data.frameCount, uint64_t{frames});
    std::vector<double> readLeft(frames), readRight(frames);
    double* const channels[2] = {readLeft.data(), readRight.data()};
    std::vector<unsigned char> raw(8 * 2 * frames);
    int32_t got = 0;
    ASSERT_EQ(soundReadBlock(&input, raw.data(), channels, frames, &got), 0);
    EXPECT_EQ(got, frames);
    EXPECT_EQ(readLeft, left);
    EXPECT_EQ(readRight, right);
    soundClose(&input);
    std::fclose(out);
}

}  // namespace
