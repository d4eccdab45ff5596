// The output stage's last word on an AIFF or FLAC file: what libsndfile wrote
// is opened again through libsndfile before it may take the output's place,
// and a file it cannot read back is a failed write.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "tests/testSupport.h"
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
        {"a title it cannot read back", 20000, "w+b", -5},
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
            WavEncoderState encoder;
            output.encoderState = &encoder;
            const std::vector<double> left(441, 0.25), right(441, -0.25);
            const double* const channels[2] = {left.data(), right.data()};
            std::vector<unsigned char> raw(8 * 2 * 441);
            ASSERT_EQ(soundWriteBlock(&output, channels, raw.data(), 441, 0), 0);
            testing::internal::CaptureStderr();
            EXPECT_EQ(soundFinish(&output, 441), c.status);
            const std::string errors = testing::internal::GetCapturedStderr();
            EXPECT_EQ(errors.find("out.aif: the AIFF file written does not read back: ") == 0, c.status != 0) << errors;
        }
        std::fclose(out);
    }
}

}  // namespace
