// The level of a programme and its tracks, through the executable: a fixed
// gain, an album converted as one stream, a ceiling on the true peak, and what
// the report says of them. Small generated files, a few thousand frames each.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "tests/testSupport.h"
#include "tests/wavSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The samples of a 64-bit float output.
std::vector<double> doublesOf(const Bytes& file) {
    const Bytes data = chunkBody(file, "data");
    std::vector<double> values(data.size() / 8);
    std::memcpy(values.data(), data.data(), values.size() * 8);
    return values;
}

class Programme : public testing::Test {
protected:
    ScratchDir dir;
    Shell run(const std::string& script) { return runShell(dir, script); }
};

TEST_F(Programme, GainScalesTheDoublesBeforeTheyAreWritten) {
    writeBytes(dir.file("in.wav"), wavOf(toneValues(6000, 2, 24), 2, 96000, 24));
    Shell shell = run("\"$Q\" /f1 /r8 in.wav plain.wav && \"$Q\" /f1 /r8 --gain -6.5 --report r.json in.wav low.wav");
    ASSERT_EQ(shell.status, 0) << shell.out << shell.err;
    const std::vector<double> plain = doublesOf(readBytes(dir.file("plain.wav")));
    const std::vector<double> low = doublesOf(readBytes(dir.file("low.wav")));
    ASSERT_EQ(plain.size(), low.size());
    const double gain = std::pow(10.0, -6.5 / 20.0);
    size_t differing = 0;
    for (size_t k = 0; k < plain.size(); ++k) differing += low[k] != plain[k] * gain;
    EXPECT_EQ(differing, 0u);
    EXPECT_TRUE(contains(shell.err, "LU, gain -6.50 dB\n")) << shell.err;
    const Bytes report = readBytes(dir.file("r.json"));
    const std::string line(report.begin(), report.end());
    for (const char* part : {"\"gain_db\":-6.50", "\"dither\":\"No dither\"", "\"filter\":\"", "\"quillon\":\"",
                             "\"output_rate\":44100"})
        EXPECT_TRUE(contains(line, part)) << part << "\n" << line;
}

TEST_F(Programme, GainTakesASignedLevelInItsRange) {
    writeBytes(dir.file("in.wav"), wavOf(toneValues(3000, 1, 16), 1, 96000, 16));
    const struct {
        const char* arguments;
        int status;
        const char* said;
    } cases[] = {
        {"--gain -3 in.wav out.wav", 0, "gain -3.00 dB"},
        {"--gain +1.5 in.wav out.wav", 0, "gain +1.50 dB"},
        {"--gain 0 in.wav out.wav", 0, "range"},
        {"--gain 25 in.wav out.wav", 1, "--gain takes a level in dB from -96 to 24, not 25."},
        {"--gain loud in.wav out.wav", 1, "not loud."},
        {"in.wav out.wav --gain", 1, "--gain needs its DB."},
        {"--gain /f1 in.wav out.wav", 1, "and /f1 is an option"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        Shell shell = run(std::string("\"$Q\" /f1 ") + c.arguments);
        EXPECT_EQ(shell.status, c.status);
        EXPECT_TRUE(contains(shell.err, c.said)) << shell.err;
        EXPECT_EQ(fileExists(dir.file("out.wav")), c.status == 0);
        unlink(dir.file("out.wav").c_str());
    }
}

TEST_F(Programme, ReportListsWhatABatchSkipped) {
    mkdir(dir.file("in").c_str(), 0755);
    mkdir(dir.file("out").c_str(), 0755);
    writeBytes(dir.file("in/a.wav"), wavOf(toneValues(3000, 1, 16), 1, 96000, 16));
    writeBytes(dir.file("in/b.wav"), wavOf(toneValues(3000, 1, 16), 1, 44100, 16));
    Shell shell = run("\"$Q\" /f1 --report r.json 'in/*.wav' out/");
    ASSERT_EQ(shell.status, 0) << shell.out << shell.err;
    const Bytes report = readBytes(dir.file("r.json"));
    const std::string text(report.begin(), report.end());
    EXPECT_TRUE(contains(text, "{\"input\":\"in/b.wav\",\"skipped\":\"already 44.1 kHz\",\"quillon\":\"")) << text;
    EXPECT_TRUE(contains(text, "{\"input\":\"in/a.wav\",\"output\":\"out/a.wav\",\"status\":0")) << text;
}

// The frames a data chunk of size bytes holds: two channels of 2, 3 or 8 bytes.
size_t quillonFrames(size_t size, const std::string& depth) {
    return size / (depth == "/24" ? 6 : depth == "/r8" ? 16 : 4);
}

// The samples of a file as it lies in its data chunk.
Bytes dataOf(const std::string& path) { return chunkBody(readBytes(path), "data"); }

// An album cut from one take at two frames: the tracks converted as an album
// and joined are the take converted whole, byte for byte, and each output's
// span ends at floor(B * 44100 / rate) of the frames B before its boundary.
TEST_F(Programme, AlbumJoinedIsTheWholeTakeConverted) {
    constexpr uint32_t frames = 6000;
    const uint32_t cuts[] = {0, 1999, 4001, frames};
    const std::string tracks[] = {"t1.wav", "t2.wav", "t3.wav"};
    for (uint32_t rate : {96000u, 48000u, 88200u}) {
        const std::vector<int32_t> take = toneValues(frames, 2, 24);
        writeBytes(dir.file("take.wav"), wavOf(take, 2, rate, 24));
        for (int k = 0; k < 3; ++k) {
            const std::vector<int32_t> track(take.begin() + 2 * cuts[k], take.begin() + 2 * cuts[k + 1]);
            writeBytes(dir.file(tracks[k]), wavOf(track, 2, rate, 24));
        }
        for (const char* depth : {"", "/24", "/r8"}) {
            SCOPED_TRACE(std::to_string(rate) + " " + depth);
            const std::string options = std::string("/f1 ") + depth;
            Shell shell = run("rm -rf out && mkdir out && \"$Q\" " + options + " take.wav whole.wav && \"$Q\" " + options +
                              " --album t1.wav t2.wav t3.wav out/");
            ASSERT_EQ(shell.status, 0) << shell.out << shell.err;
            const Bytes whole = dataOf(dir.file("whole.wav"));
            Bytes joined;
            uint64_t start = 0;
            const size_t frameBytes = whole.size() / quillonFrames(whole.size(), depth);
            for (int k = 0; k < 3; ++k) {
                const Bytes part = dataOf(dir.file("out/" + tracks[k]));
                const uint64_t end = k == 2 ? whole.size() / frameBytes : uint64_t{cuts[k + 1]} * 44100 / rate;
                EXPECT_EQ(part.size(), (end - start) * frameBytes) << "track " << k + 1;
                joined.insert(joined.end(), part.begin(), part.end());
                start = end;
            }
            EXPECT_TRUE(joined == whole) << joined.size() << " against " << whole.size();
            EXPECT_TRUE(contains(shell.err, "The album of 3 tracks: peak ")) << shell.err;
            EXPECT_TRUE(contains(shell.err, "out/t2.wav: peak ")) << shell.err;
        }
    }
}

TEST_F(Programme, AlbumOfTracksThatDifferIsRefusedUpFront) {
    writeBytes(dir.file("a.wav"), wavOf(toneValues(3000, 2, 16), 2, 96000, 16));
    writeBytes(dir.file("b.wav"), wavOf(toneValues(3000, 2, 16), 2, 96000, 16));
    writeBytes(dir.file("c.wav"), wavOf(toneValues(3000, 2, 16), 2, 48000, 16));
    writeBytes(dir.file("d.wav"), wavOf(toneValues(3000, 1, 16), 1, 96000, 16));
    const struct {
        const char* inputs;
        int status;
        const char* said;
    } cases[] = {
        {"a.wav b.wav c.wav d.wav", 248, "c.wav is 48000 Hz with 2 channels, but the album's first track a.wav is 96000 Hz"},
        {"a.wav d.wav", 249, "d.wav is 96000 Hz with 1 channel, but"},
        {"'z*.wav' a.wav", 2, "No files found matching spec z*.wav!"},
        {"a.wav a.wav", 254, "a.wav and a.wav would both be written to out/a.wav."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.inputs);
        Shell shell = run(std::string("rm -rf out && mkdir out && \"$Q\" --album ") + c.inputs + " out/");
        EXPECT_EQ(shell.status, c.status);
        EXPECT_TRUE(contains(shell.err, c.said)) << shell.err;
        EXPECT_EQ(run("ls -A out").out, "");
    }
}

}  // namespace
