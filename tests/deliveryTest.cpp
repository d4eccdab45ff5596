// Delivery formats through the executable: 32 and 64-bit float WAV output
// holds the filter's own doubles (never dithered, never clipped), and other
// programs read it back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "quillon/quillon.h"
#include "tests/testSupport.h"
#include "tests/wavSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

uint32_t le32At(const Bytes& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// A stereo 24-bit file of a near-full-scale square wave: its Gibbs overshoots
// go beyond full scale once it is band-limited.
std::vector<int32_t> loudSquare(uint32_t frames) {
    std::vector<int32_t> values;
    for (uint32_t k = 0; k < frames; ++k) {
        const int32_t v = (k / 48) % 2 ? 8300000 : -8300000;
        values.push_back(v);
        values.push_back(v / 2);
    }
    return values;
}

// The library's doubles for the same input: the command line's float output
// must hold them.
std::vector<double> libraryOutput(const std::vector<int32_t>& values) {
    const quillon_config config{96000, 2, 1, 0, 0};
    quillon_resampler* r = quillon_create(&config, nullptr);
    std::vector<int32_t> scaled;
    for (int32_t v : values) scaled.push_back(v * 256);
    std::vector<double> left, right;
    std::vector<double> a(200000), b(200000);
    double* out[2] = {a.data(), b.data()};
    std::vector<std::vector<double>> planar(2);
    for (size_t k = 0; k < scaled.size(); ++k) planar[k % 2].push_back(scaled[k] / 2147483648.0);
    const double* in[2] = {planar[0].data(), planar[1].data()};
    long got = quillon_process(r, in, planar[0].size(), out, a.size());
    std::vector<double> interleaved;
    auto keep = [&](long n) {
        for (long k = 0; k < n; ++k) {
            interleaved.push_back(a[static_cast<size_t>(k)]);
            interleaved.push_back(b[static_cast<size_t>(k)]);
        }
    };
    keep(got);
    while ((got = quillon_finish(r, out, a.size())) > 0) keep(got);
    quillon_destroy(r);
    return interleaved;
}

struct FloatCase {
    const char* option;
    uint16_t bits;
};

TEST(Delivery, FloatOutputHoldsTheFiltersOwnSamples) {
    ScratchDir dir;
    const std::vector<int32_t> values = loudSquare(96000);
    writeBytes(dir.file("in.wav"), buildWavBytes(makeFormat(1, 2, 96000, 24), {}, intSampleBytes(values, 3)));
    const std::vector<double> expected = libraryOutput(values);
    for (const FloatCase& c : {FloatCase{"/r4", 32}, FloatCase{"/r8", 64}}) {
        SCOPED_TRACE(c.option);
        Shell shell = runShell(dir, std::string("\"$Q\" /f1 ") + c.option + " in.wav out.wav");
        ASSERT_EQ(shell.status, 0) << shell.err;
        EXPECT_TRUE(contains(shell.out, "writing " + std::to_string(c.bits) + "-bit float file with 'No dither'"))
            << shell.out;
        // Overs are kept and counted, never clipped.
        EXPECT_TRUE(contains(shell.err, "samples above full scale (peak +")) << shell.err;
        EXPECT_TRUE(contains(shell.err, "kept in the float output.")) << shell.err;
        // Not PCM: an 18-byte format record without extension (cbSize 0), and a
        // fact chunk with the frame count, before the samples.
        const Bytes out = readBytes(dir.file("out.wav"));
        ASSERT_GT(out.size(), 58u);
        EXPECT_EQ(std::string(out.begin() + 12, out.begin() + 16), "fmt ");
        EXPECT_EQ(le32At(out, 16), 18u);
        EXPECT_EQ(out[20] | out[21] << 8, 3);  // IEEE float
        EXPECT_EQ(out[34] | out[35] << 8, c.bits);
        EXPECT_EQ(out[36] | out[37] << 8, 0);
        EXPECT_EQ(std::string(out.begin() + 38, out.begin() + 42), "fact");
        EXPECT_EQ(le32At(out, 42), 4u);
        EXPECT_EQ(le32At(out, 46), expected.size() / 2);  // frames of two channels
        EXPECT_EQ(std::string(out.begin() + 50, out.begin() + 54), "data");
        const uint32_t dataBytes = le32At(out, 54);
        ASSERT_EQ(dataBytes, expected.size() * (c.bits / 8));
        EXPECT_EQ(le32At(out, 4), out.size() - 8);
        double largest = 0;
        for (size_t k = 0; k < expected.size(); ++k) {
            double got;
            if (c.bits == 32) {
                float narrow;
                std::memcpy(&narrow, out.data() + 58 + 4 * k, 4);
                got = narrow;
                ASSERT_EQ(narrow, static_cast<float>(expected[k])) << k;
            } else {
                std::memcpy(&got, out.data() + 58 + 8 * k, 8);
                ASSERT_EQ(got, expected[k]) << k;
            }
            largest = std::max(largest, std::fabs(got));
        }
        EXPECT_GT(largest, 1.0);
        // Other programs read it, without a word about its header.
        Shell sox = runShell(dir, "sox --i -e out.wav && sox out.wav -n stat 2>&1");
        EXPECT_EQ(sox.status, 0) << sox.err;
        EXPECT_TRUE(contains(sox.out, "Floating Point PCM")) << sox.out;
        EXPECT_FALSE(contains(sox.out + sox.err, "header")) << sox.out << sox.err;
        if (runShell(dir, "command -v sndfile-info").status == 0) {
            Shell info = runShell(dir, "sndfile-info out.wav");
            EXPECT_EQ(info.status, 0) << info.err;
            EXPECT_FALSE(contains(info.out, "****")) << info.out;  // how it marks what a header lacks
        }
        if (runShell(dir, "command -v ffprobe").status == 0) {
            Shell probe = runShell(dir,
                                   "ffprobe -v error -show_entries stream=codec_name,sample_rate -of csv=p=0 out.wav");
            EXPECT_EQ(probe.out, std::string(c.bits == 32 ? "pcm_f32le" : "pcm_f64le") + ",44100\n") << probe.err;
        }
    }
    // The same input as 32-bit integers is clipped, and said so.
    Shell clipped = runShell(dir, "\"$Q\" /f1 /32 in.wav int.wav");
    EXPECT_TRUE(contains(clipped.err, "samples clipped")) << clipped.err;
}

struct Segment {
    double seconds;
    double dbfs;  // the sine's peak level
};

struct LoudnessCase {
    const char* name;
    std::vector<Segment> segments;
    const char* measure;  // "LUFS" or "LU"
    double expected, tolerance;
};

// The number before a unit in a level line ("-23.0 LUFS", "10.1 LU").
double numberBefore(const std::string& line, const std::string& unit) {
    size_t at = line.find(" " + unit);
    while (at != std::string::npos && std::isalpha(static_cast<unsigned char>(line[at + 1 + unit.size()])))
        at = line.find(" " + unit, at + 1);  // " LU" is also the start of " LUFS"
    if (at == std::string::npos) return -1000.0;
    const size_t start = line.rfind(' ', at - 1) + 1;
    return std::stod(line.substr(start, at - start));
}

// The loudness of the output, per ITU-R BS.1770-4 and EBU R128, on signals of
// EBU Tech 3341 (a stereo 1 kHz sine at -23 dBFS reads -23.0 LUFS) and of the
// loudness-range cases of Tech 3342 (20 s at one level, then 20 s at another).
TEST(Delivery, LoudnessOfTheOutput) {
    const LoudnessCase cases[] = {
        {"a sine at -23 dBFS", {{20.0, -23.0}}, "LUFS", -23.0, 0.1},
        {"a sine at -33 dBFS", {{20.0, -33.0}}, "LUFS", -33.0, 0.1},
        {"-20 then -30 dBFS", {{20.0, -20.0}, {20.0, -30.0}}, "LU", 10.0, 1.0},
        {"-20 then -15 dBFS", {{20.0, -20.0}, {20.0, -15.0}}, "LU", 5.0, 1.0},
    };
    ScratchDir dir;
    for (const LoudnessCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int32_t> values;
        size_t k = 0;
        for (const Segment& segment : c.segments) {
            const double amplitude = std::pow(10.0, segment.dbfs / 20.0) * 8388607.0;
            for (size_t end = k + static_cast<size_t>(segment.seconds * 48000); k < end; ++k) {
                const auto v = static_cast<int32_t>(
                    std::lrint(amplitude * std::sin(2.0 * 3.141592653589793 * 1000.0 * k / 48000)));
                values.push_back(v);
                values.push_back(v);
            }
        }
        writeBytes(dir.file("in.wav"), buildWavBytes(makeFormat(1, 2, 48000, 24), {}, intSampleBytes(values, 3)));
        Shell shell = runShell(dir, "\"$Q\" /f2 /24 in.wav out.wav");
        ASSERT_EQ(shell.status, 0) << shell.err;
        const std::string line = shell.err.substr(shell.err.find("out.wav: peak"));
        EXPECT_NEAR(numberBefore(line, c.measure), c.expected, c.tolerance) << line;
    }
}

// --report writes one JSON object per file, a line each, for pipelines: the
// failures too, and names that need escaping.
TEST(Delivery, MachineReadableReport) {
    ScratchDir dir;
    writeBytes(dir.file("a \"take\".wav"),
               buildWavBytes(makeFormat(1, 2, 96000, 24), {}, intSampleBytes(loudSquare(96000), 3)));
    writeBytes(dir.file("b.wav"), {'n', 'o', 't', ' ', 'W', 'A', 'V', 'E'});
    const char* check = R"py(
import json, sys
lines = [json.loads(line) for line in open(sys.argv[1])]
assert [line["status"] for line in lines] == [0, -6], lines
good, bad = lines
assert good["input"] == 'a "take".wav' and good["output"] == 'cd_a "take".wav', good
assert good["input_rate"] == 96000 and good["output_rate"] == 44100 and good["input_frames"] == 96000, good
assert good["output_frames"] == 44100 and good["channels"] == 2 and good["bits"] == 32 and good["float"] is True, good
assert len(good["peak_dbfs"]) == 2 and good["true_peak_dbtp"][0] > good["peak_dbfs"][1], good
assert -12 < good["loudness_lufs"] < 6 and good["peak_dbfs"][0] > 0 and good["above_full_scale"] > 0 and good["clamped"] == 0, good
assert bad["error"].startswith("Failed to understand wave file b.wav."), bad
)py";
    writeBytes(dir.file("check.py"), Bytes(check, check + std::strlen(check)));
    Shell shell = runShell(dir, "\"$Q\" /f1 /r4 /k1 --report r.json '*.wav' cd_ && python3 check.py r.json");
    EXPECT_EQ(shell.status, 250) << shell.out << shell.err;  // the batch's first failure
    Shell checked = runShell(dir, "python3 check.py r.json");
    EXPECT_EQ(checked.status, 0) << checked.err;
    // "-" is standard error, beside the messages.
    Shell streamed = runShell(dir, "\"$Q\" -q --report - /f1 'a*.wav' x_");
    EXPECT_EQ(streamed.status, 0);
    EXPECT_TRUE(
        contains(streamed.err, "{\"input\":\"a \\\"take\\\".wav\",\"output\":\"x_a \\\"take\\\".wav\",\"status\":0"))
        << streamed.err;
}

// A file name is bytes, not always UTF-8 (Latin-1 names from older machines):
// the report stays UTF-8 and gives each name's bytes back, a stray byte XX as
// \udcXX (Python's surrogateescape). Before, the bytes went into the JSON raw.
TEST(Delivery, ReportKeepsNamesThatAreNotUtf8) {
    ScratchDir dir;
    const Bytes take = buildWavBytes(makeFormat(1, 1, 48000, 16), {}, Bytes(200, 0));
    for (const char* name :
         {"caf\xe9.wav", "\xc3\xa9t\xc3\xa9 \xed\xa0\x80\xff.wav", "d\xc3\xa9j\xc3\xa0 \xf0\x9f\x8e\xb5.wav"})
        writeBytes(dir.file(name), take);
    const char* check = R"py(
import json, os, sys
lines = [json.loads(line) for line in open(sys.argv[1], encoding="utf-8", errors="strict")]
names = sorted(os.fsencode(line["input"]) for line in lines)
assert names == sorted(n for n in os.listdir(b".") if n.endswith(b".wav") and not n.startswith(b"cd_")), names
assert all(os.fsencode(line["output"]) == b"cd_" + os.fsencode(line["input"]) for line in lines), lines
assert '"caf\\udce9.wav"' in open(sys.argv[1], encoding="utf-8").read()
)py";
    writeBytes(dir.file("check.py"), Bytes(check, check + std::strlen(check)));
    Shell shell = runShell(dir, "\"$Q\" -q /f1 --report r.json '*.wav' cd_ && python3 check.py r.json");
    EXPECT_EQ(shell.status, 0) << shell.out << shell.err;
}

}  // namespace

// Every output rate through the program: each container, a pipe in and out, a
// batch with its report. The length rule is the library's (its exactness is
// tested there); the program must give the pair's rate, length and filter.
struct RateCase {
    uint32_t inputRate, outputRate;
    const char* record;  // the filter record named for the pair
};

TEST(Delivery, EveryOutputRate) {
    const RateCase cases[] = {
        {96000, 48000, "96->44.1 Light, minimal filter"},
        {96000, 88200, "96->44.1 Light, minimal filter"},
        {48000, 88200, "88.2->48 Light, minimal filter"},
        {44100, 96000, "96->44.1 Light, minimal filter"},
        {192000, 176400, "96->44.1 Light, minimal filter"},
        {44100, 192000, "96->44.1 Light, minimal filter"},
        {96000, 96000, nullptr},
    };
    ScratchDir dir;
    for (const RateCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.inputRate) + " to " + std::to_string(c.outputRate));
        const uint32_t frames = c.inputRate / 10 + 7;
        writeBytes(dir.file("in.wav"), wavOf(toneValues(frames, 2, 24), 2, c.inputRate, 24));
        unsigned long long expected = 0;
        ASSERT_EQ(
            quillon_output_length(static_cast<int>(c.inputRate), static_cast<int>(c.outputRate), frames, &expected), 0);
        const std::string rate = " -r " + std::to_string(c.outputRate);
        // A file at the output rate that holds the asked depth is passed by in a batch.
        const bool equal = c.inputRate == c.outputRate;
        Shell shell = runShell(dir, "rm -f out.* b_* piped.wav r.json; \"$Q\" /f1 /24" + rate +
                                        " in.wav out.wav && \"$Q\" /f1 /24" + rate +
                                        " in.wav out.aif && \"$Q\" /f1 /24 --rate " + std::to_string(c.outputRate) +
                                        " in.wav out.flac && cat in.wav | \"$Q\" -q /f1 /24" + rate +
                                        " - - > piped.wav && \"$Q\" /f1 /24 /k1 --report r.json" + rate +
                                        " '*.wav' b_ && " + "for f in out.wav out.aif out.flac piped.wav" +
                                        (equal ? "" : " b_in.wav") + "; do soxi -r $f; soxi -s $f; soxi -b $f; done");
        ASSERT_EQ(shell.status, 0) << shell.err;
        const std::string each = std::to_string(c.outputRate) + "\n" + std::to_string(expected) + "\n24\n";
        std::string all;
        for (int k = equal ? 1 : 0; k < 5; ++k) all += each;
        EXPECT_EQ(shell.out.substr(shell.out.size() - all.size()), all) << shell.out;
        EXPECT_EQ(contains(shell.out, std::string("Using '") + (c.record ? c.record : "") + "' for "),
                  c.record != nullptr)
            << shell.out;
        EXPECT_EQ(readBytes(dir.file("piped.wav")), readBytes(dir.file("out.wav")));
        const Bytes report = readBytes(dir.file("r.json"));
        const std::string line(report.begin(), report.end());
        if (equal) {
            EXPECT_TRUE(contains(shell.out, "Skipping in.wav: already 96 kHz.\n")) << shell.out;
            EXPECT_TRUE(contains(line, "{\"input\":\"in.wav\",\"skipped\":\"already 96 kHz\"")) << line;
            continue;
        }
        EXPECT_TRUE(contains(line, std::string("\"status\":0,\"filter\":\"") + c.record + "\"")) << line;
        EXPECT_TRUE(contains(line, "\"input_rate\":" + std::to_string(c.inputRate) + ",\"output_rate\":" +
                                       std::to_string(c.outputRate) + ",\"input_frames\":" + std::to_string(frames) +
                                       ",\"output_frames\":" + std::to_string(expected) + ","))
            << line;
    }
}

namespace {

// Going up, one block of input makes more output than one write takes, and
// more than the resampler holds for a caller who has no room: the output
// arrays take a block's, and nothing may pile up in the resampler. Two blocks
// of 44.1 kHz input at 192 kHz were refused at the second block, of 48 kHz at
// the first; the float output holds the library's doubles.
TEST(Delivery, UpsamplingLongerThanABlockKeepsEveryFrame) {
    for (const auto& [inputRate, frames] : {std::pair{44100u, 2 * 88200u + 1}, {48000u, 2 * 96000u + 1}}) {
        SCOPED_TRACE(inputRate);
        constexpr uint32_t outputRate = 192000;
        const std::vector<int32_t> values = toneValues(frames, 1, 16);
        ScratchDir dir;
        writeBytes(dir.file("in.wav"), wavOf(values, 1, inputRate, 16));
        Shell shell = runShell(dir, "\"$Q\" -q /f1 /r8 -r 192000 in.wav out.wav");
        ASSERT_EQ(shell.status, 0) << shell.err;
        const Bytes data = chunkBody(readBytes(dir.file("out.wav")), "data");
        std::vector<double> written(data.size() / 8);
        std::memcpy(written.data(), data.data(), written.size() * 8);

        const quillon_config config{static_cast<int>(inputRate), 1, 1, 0, static_cast<int>(outputRate)};
        quillon_resampler* r = quillon_create(&config, nullptr);
        ASSERT_NE(r, nullptr);
        std::vector<double> input;
        for (const int32_t v : values) input.push_back(v / 32768.0);
        std::vector<double> wanted(size_t{frames} * 5);
        const double* in[1] = {input.data()};
        double* out[1] = {wanted.data()};
        long got = quillon_process(r, in, input.size(), out, wanted.size());
        ASSERT_GE(got, 0);
        double* rest[1] = {wanted.data() + got};
        const long flushed = quillon_finish(r, rest, wanted.size() - static_cast<size_t>(got));
        quillon_destroy(r);
        ASSERT_GE(flushed, 0);
        wanted.resize(static_cast<size_t>(got + flushed));
        unsigned long long length = 0;
        ASSERT_EQ(quillon_output_length(inputRate, outputRate, frames, &length), 0);
        EXPECT_EQ(wanted.size(), length);
        EXPECT_TRUE(written == wanted) << written.size() << " against " << wanted.size();
    }
}

}  // namespace
