// The level of a programme and its tracks, through the executable: a fixed
// gain, an album converted as one stream, a ceiling on the true peak, and what
// the report says of them. Small generated files, a few thousand frames each.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// The samples of a 64-bit float output.
std::vector<double> doublesOf(const Bytes& file) {
    const Bytes data = chunkBody(file, "data");
    std::vector<double> values(data.size() / 8);
    std::memcpy(values.data(), data.data(), values.size() * 8);
    return values;
}

// The report's lines, in order.
std::vector<std::string> reportLines(const std::string& path) {
    const Bytes report = readBytes(path);
    std::vector<std::string> lines;
    const std::string text(report.begin(), report.end());
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(text.substr(at, end - at));
    return lines;
}

// A field's value as the line writes it, up to the next field.
std::string fieldOf(const std::string& line, const std::string& name) {
    const size_t at = line.find("\"" + name + "\":");
    if (at == std::string::npos) return "(none)";
    const size_t start = at + name.size() + 3;
    const size_t end = line[start] == '[' ? line.find(']', start) + 1 : line.find_first_of(",}", start);
    return line.substr(start, end - start);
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
    for (const char* part :
         {"\"gain_db\":-6.50", "\"dither\":\"No dither\"", "\"filter\":\"", "\"quillon\":\"", "\"output_rate\":44100"})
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
// span ends at floor(B * F_out / rate) of the frames B before its boundary, at
// every output rate.
TEST_F(Programme, AlbumJoinedIsTheWholeTakeConverted) {
    constexpr uint32_t frames = 6000;
    const uint32_t cuts[] = {0, 1999, 4001, frames};
    const std::string tracks[] = {"t1.wav", "t2.wav", "t3.wav"};
    for (const auto& [rate, outputRate] :
         {std::pair{96000u, 44100u}, {48000u, 44100u}, {88200u, 44100u}, {96000u, 48000u}, {44100u, 96000u}}) {
        const std::vector<int32_t> take = toneValues(frames, 2, 24);
        writeBytes(dir.file("take.wav"), wavOf(take, 2, rate, 24));
        for (int k = 0; k < 3; ++k) {
            const std::vector<int32_t> track(take.begin() + 2 * cuts[k], take.begin() + 2 * cuts[k + 1]);
            writeBytes(dir.file(tracks[k]), wavOf(track, 2, rate, 24));
        }
        const struct {
            const char* depth;
            const char* written;  // as the opening line names it
        } depths[] = {{"", "16-bit WAV"}, {"/24", "24-bit WAV"}, {"/r8", "64-bit float WAV"}};
        for (const auto& [depth, written] : depths) {
            SCOPED_TRACE(std::to_string(rate) + " to " + std::to_string(outputRate) + " " + depth);
            const std::string options = std::string("/f1 -r ") + std::to_string(outputRate) + " " + depth;
            Shell shell = run("rm -rf out whole.wav && mkdir out && \"$Q\" " + options +
                              " take.wav whole.wav && \"$Q\" " + options + " --album t1.wav t2.wav t3.wav out/");
            ASSERT_EQ(shell.status, 0) << shell.out << shell.err;
            const Bytes whole = dataOf(dir.file("whole.wav"));
            Bytes joined;
            uint64_t start = 0;
            const size_t frameBytes = whole.size() / quillonFrames(whole.size(), depth);
            for (int k = 0; k < 3; ++k) {
                const Bytes part = dataOf(dir.file("out/" + tracks[k]));
                const uint64_t end = k == 2 ? whole.size() / frameBytes : uint64_t{cuts[k + 1]} * outputRate / rate;
                EXPECT_EQ(part.size(), (end - start) * frameBytes) << "track " << k + 1;
                joined.insert(joined.end(), part.begin(), part.end());
                start = end;
            }
            EXPECT_TRUE(joined == whole) << joined.size() << " against " << whole.size();
            EXPECT_TRUE(contains(shell.err, "The album of 3 tracks: peak ")) << shell.err;
            EXPECT_TRUE(contains(shell.err, "out/t2.wav: peak ")) << shell.err;
            // Once, for the run: what the tracks receive, never the filter's scratch file.
            const std::string opened = std::string("Opened the album's 3 tracks, writing ") + written + " at " +
                                       std::to_string(outputRate) + " Hz with '" +
                                       (depth[0] == '\0' || depth[1] == '2' ? "Shaped TPDF" : "No dither") +
                                       "' to out/t1.wav and 2 more files\n";
            EXPECT_TRUE(contains(shell.out, opened)) << shell.out;
            EXPECT_EQ(shell.out.find("Opened the album"), shell.out.rfind("Opened the album")) << shell.out;
            EXPECT_FALSE(contains(shell.out, "scratch")) << shell.out;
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
        {"a.wav b.wav c.wav d.wav", 248,
         "c.wav is 48000 Hz with 2 channels, but the album's first track a.wav is 96000 Hz"},
        {"a.wav d.wav", 249, "d.wav is 96000 Hz with 1 channel, but"},
        {"'z*.wav' a.wav", 2, "No files found matching spec z*.wav!"},
        {"'o?t'", 2, "No files found matching spec o?t!"},  // a pattern that names only a folder
        {"a.wav a.wav", 254, "a.wav and a.wav would both be written to out/a.wav."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.inputs);
        Shell shell = run(std::string("rm -rf out r.json && mkdir out && \"$Q\" --report r.json --album ") + c.inputs +
                          " out/");
        EXPECT_EQ(shell.status, c.status);
        EXPECT_TRUE(contains(shell.err, c.said)) << shell.err;
        EXPECT_EQ(run("ls -A out").out, "");
        // Every line of the run's report names the cause, the album's own last.
        const std::vector<std::string> lines = reportLines(dir.file("r.json"));
        for (const std::string& line : lines) EXPECT_TRUE(contains(line, c.said)) << line;
        if (c.status == 248 || c.status == 249) {  // refused by the album, not by the command line
            ASSERT_FALSE(lines.empty());
            EXPECT_TRUE(contains(lines.back(), "\"album\":\"gapless\"")) << lines.back();
        }
    }
}

// With --cd-sectors every track but the last is a whole number of 588-frame
// sectors, each end moved to the nearest, the report saying by how much, and
// the tracks joined are the same audio.
TEST_F(Programme, CdSectorsMoveTheBoundariesNotTheAudio) {
    const std::vector<int32_t> take = toneValues(9000, 2, 16);
    writeBytes(dir.file("take.wav"), wavOf(take, 2, 96000, 16));
    const uint32_t cuts[] = {0, 2000, 2100, 9000};  // ends at output frames 918 and 964
    for (int k = 0; k < 3; ++k) {
        const std::vector<int32_t> track(take.begin() + 2 * cuts[k], take.begin() + 2 * cuts[k + 1]);
        writeBytes(dir.file(std::to_string(k + 1) + ".wav"), wavOf(track, 2, 96000, 16));
    }
    Shell shell = run(
        "mkdir out && \"$Q\" /f1 take.wav whole.wav && "
        "\"$Q\" /f1 --album --cd-sectors --report r.json 1.wav 2.wav 3.wav out/");
    ASSERT_EQ(shell.status, 0) << shell.out << shell.err;
    Bytes joined;
    size_t sizes[3];
    for (int k = 0; k < 3; ++k) {
        const Bytes part = dataOf(dir.file("out/" + std::to_string(k + 1) + ".wav"));
        sizes[k] = part.size() / 4;
        joined.insert(joined.end(), part.begin(), part.end());
    }
    EXPECT_TRUE(joined == dataOf(dir.file("whole.wav")));
    // 918 lies 258 frames from 1176 and 330 from 588; 964 moves to 1176 too,
    // which leaves the short second track empty.
    EXPECT_EQ(sizes[0], 1176u);
    EXPECT_EQ(sizes[1], 0u);
    const Bytes report = readBytes(dir.file("r.json"));
    const std::string text(report.begin(), report.end());
    EXPECT_TRUE(contains(text, "\"end_moved_frames\":258}")) << text;
    EXPECT_TRUE(contains(text, "\"end_moved_frames\":212}")) << text;
    EXPECT_TRUE(contains(shell.err, "out/1.wav: its end moved +258 frames, onto a CD sector boundary.")) << shell.err;

    shell = run("\"$Q\" --cd-sectors take.wav x.wav");
    EXPECT_EQ(shell.status, 1);
    EXPECT_TRUE(
        contains(shell.err, "--cd-sectors moves the boundaries between an album's tracks: add --album or --split."))
        << shell.err;
}

// A cue chunk and its adtl labels for markers at frames, each with its label (empty: none).
std::vector<WavChunk> markerChunks(const std::vector<std::pair<uint32_t, std::string>>& markers) {
    Bytes cue, adtl = {'a', 'd', 't', 'l'};
    appendLe32(cue, static_cast<uint32_t>(markers.size()));
    for (uint32_t id = 1; id <= markers.size(); ++id) {
        const auto& [frame, label] = markers[id - 1];
        for (uint32_t word : {id, frame, 0x61746164u, 0u, 0u, frame}) appendLe32(cue, word);
        if (label.empty()) continue;
        Bytes body;
        appendLe32(body, id);
        body.insert(body.end(), label.begin(), label.end());
        body.push_back(0);
        const Bytes labl = chunkBytes({"labl", body});
        adtl.insert(adtl.end(), labl.begin(), labl.end());
    }
    return {{"cue ", cue}, {"LIST", adtl}};
}

// One file marked at three frames splits into the tracks an album of them would
// give: named from the labels (or numbered), each span at floor(B * 44100 /
// rate), the joined outputs the file converted whole, each with its marker at
// its own start.
TEST_F(Programme, SplitAtMarkersGivesTheAlbumsTracks) {
    const std::vector<int32_t> take = toneValues(6000, 2, 16);
    const Bytes samples = intSampleBytes(take, 2);
    writeBytes(dir.file("set.wav"), buildWavBytes(makeFormat(1, 2, 96000, 16),
                                                  markerChunks({{0, "Intro"}, {2000, "Theme"}, {4001, ""}}), samples));
    writeBytes(dir.file("plain.wav"), wavOf(take, 2, 96000, 16));
    Shell shell = run("mkdir out && \"$Q\" /f1 plain.wav whole.wav && \"$Q\" /f1 --report r.json --split set.wav out");
    ASSERT_EQ(shell.status, 0) << shell.out << shell.err;
    const std::string names[] = {"out/01 Intro.wav", "out/02 Theme.wav", "out/03.wav"};
    const size_t ends[] = {2000 * 441 / 960, 4001 * 441 / 960};
    Bytes joined;
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(names[k]);
        const Bytes file = readBytes(dir.file(names[k]));
        const Bytes part = chunkBody(file, "data");
        if (k < 2) {
            EXPECT_EQ(part.size(), (ends[k] - (k == 0 ? 0 : ends[k - 1])) * 4);
        }
        joined.insert(joined.end(), part.begin(), part.end());
        const Bytes cue = chunkBody(file, "cue ");
        ASSERT_EQ(cue.size(), 28u);
        EXPECT_EQ(cue[0], 1);
        EXPECT_EQ(std::vector<uint8_t>(cue.begin() + 24, cue.end()), Bytes(4, 0));  // at the track's first frame
    }
    EXPECT_TRUE(joined == dataOf(dir.file("whole.wav")));
    EXPECT_TRUE(contains(shell.err, "The album of 3 tracks: peak ")) << shell.err;
    std::vector<std::string> lines = reportLines(dir.file("r.json"));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[3].rfind("{\"input\":[\"set.wav\"],\"output\":[\"out/01 Intro.wav\",\"out/02 Theme.wav\","
                             "\"out/03.wav\"],\"album\":\"split\",\"tracks\":3,\"status\":0,",
                             0),
              0u)
        << lines[3];
    EXPECT_EQ(fieldOf(lines[3], "input_frames"), "6000");

    shell = run("\"$Q\" --report r.json --split plain.wav out");
    EXPECT_EQ(shell.status, 1);
    EXPECT_TRUE(contains(shell.err, "plain.wav holds no cue points or markers to split it at.")) << shell.err;
    lines = reportLines(dir.file("r.json"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(
        lines[1].rfind("{\"input\":[\"plain.wav\"],\"output\":[],\"album\":\"split\",\"tracks\":0,\"status\":-255,", 0),
        0u)
        << lines[1];
    EXPECT_EQ(fieldOf(lines[1], "error"), "\"plain.wav holds no cue points or markers to split it at.\"");
    EXPECT_EQ(fieldOf(lines[0], "error"), fieldOf(lines[1], "error"));
}

// The highest true peak (linear) of a 44.1 kHz stereo output's samples as
// written: 16 or 24-bit integers, or 64-bit floats.
double writtenTruePeak(const std::string& path, const std::string& depth) {
    const Bytes data = chunkBody(readBytes(path), "data");
    const size_t bytes = depth == "/24" ? 3 : depth == "/r8" ? 8 : 2;
    std::vector<double> channels[2];
    for (size_t at = 0; at + bytes <= data.size(); at += bytes) {
        double value;
        if (bytes == 8) {
            std::memcpy(&value, data.data() + at, 8);
        } else {
            int32_t word = 0;
            for (size_t k = 0; k < bytes; ++k) word |= int32_t{data[at + k]} << (8 * (k + 4 - bytes));
            value = word / 2147483648.0;
        }
        channels[(at / bytes) % 2].push_back(value);
    }
    double highest = 0.0;
    for (const std::vector<double>& samples : channels) {
        int status = 0;
        quillon_meter* meter = quillon_meter_create(1, 44100, QUILLON_METER_PEAKS, &status);
        const double* planes[1] = {samples.data()};
        quillon_meter_add(meter, planes, samples.size());
        double samplePeak = 0.0, truePeak = 0.0;
        quillon_meter_peaks(meter, 0, &samplePeak, &truePeak);
        quillon_meter_destroy(meter);
        highest = std::max(highest, truePeak);
    }
    return highest;
}

// A master at full scale whose crests fall between the output's samples: the
// ceiling lowers the gain until the samples as written, dither and all, stay
// at or under it; a quiet master keeps the gain it asked for.
TEST_F(Programme, CeilingHoldsTheWrittenTruePeak) {
    std::vector<int32_t> hot;
    for (int k = 0; k < 9600; ++k) {
        const double fade = std::min({1.0, k / 960.0, (9600 - k) / 960.0});
        const double tone = fade * std::sin(2 * M_PI * 11025.0 * k / 96000 + M_PI / 4);
        for (int c = 0; c < 2; ++c)
            hot.push_back(static_cast<int32_t>(std::lrint(tone * (c == 0 ? 8388607 : 4000000))));
    }
    Bytes info = {'I', 'N', 'F', 'O'};
    const Bytes title = chunkBytes({"INAM", Bytes{'H', 'o', 't', ' ', 't', 'a', 'k', 'e', 0}});
    info.insert(info.end(), title.begin(), title.end());
    writeBytes(dir.file("hot.wav"),
               buildWavBytes(makeFormat(1, 2, 96000, 24), {{"LIST", info}}, intSampleBytes(hot, 3)));
    writeBytes(dir.file("quiet.wav"), wavOf(toneValues(6000, 2, 16), 2, 96000, 16));
    const struct {
        const char* options;
        double ceilingDb;
    } cases[] = {{"/d1 --ceiling -1", -1.0},
                 {"/d2 --ceiling -0.1", -0.1},
                 {"/24 --ceiling -1", -1.0},
                 {"/r8 --ceiling -3 --gain 2", -3.0},
                 {"/d2 --ceiling 0", 0.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        const std::string options = c.options;
        const std::string depth = options.substr(0, 3);
        Shell shell = run("\"$Q\" /f1 " + options + " --report r.json hot.wav out.wav");
        ASSERT_EQ(shell.status, 0) << shell.out << shell.err;
        const double peak = writtenTruePeak(dir.file("out.wav"), depth);
        EXPECT_LE(peak, std::pow(10.0, c.ceilingDb / 20.0));
        EXPECT_GT(peak, std::pow(10.0, (c.ceilingDb - 0.05) / 20.0));
        EXPECT_TRUE(contains(shell.err, "out.wav: gain lowered to ")) << shell.err;
        const Bytes written = readBytes(dir.file("out.wav"));
        EXPECT_TRUE(contains(std::string(written.begin(), written.end()), "Hot take"));  // however often it was written
        const Bytes report = readBytes(dir.file("r.json"));
        EXPECT_FALSE(contains(std::string(report.begin(), report.end()), "\"gain_db\":0.00")) << shell.err;

        shell = run("\"$Q\" /f1 " + options + " quiet.wav calm.wav && \"$Q\" /f1 " + options.substr(0, 3) +
                    " quiet.wav plain.wav");
        ASSERT_EQ(shell.status, 0) << shell.out << shell.err;
        EXPECT_FALSE(contains(shell.err, "gain lowered")) << shell.err;
        if (!contains(options, "--gain")) {
            EXPECT_EQ(readBytes(dir.file("calm.wav")), readBytes(dir.file("plain.wav")));
        }
    }
    Shell shell = run("\"$Q\" --ceiling -1 hot.wav - > x.wav");
    EXPECT_EQ(shell.status, 1);
    EXPECT_TRUE(contains(shell.err, "--ceiling converts files")) << shell.err;
}

// An album under a ceiling takes one gain for every track, so that they keep
// their levels against each other.
TEST_F(Programme, AlbumUnderACeilingHasOneGain) {
    std::vector<int32_t> loud, soft;
    for (int k = 0; k < 6000; ++k) {
        const double tone = std::sin(2 * M_PI * 11025.0 * k / 96000 + M_PI / 4);
        for (int c = 0; c < 2; ++c) {
            loud.push_back(static_cast<int32_t>(std::lrint(tone * 32000)));
            soft.push_back(static_cast<int32_t>(std::lrint(tone * 8000)));
        }
    }
    writeBytes(dir.file("1.wav"), wavOf(loud, 2, 96000, 16));
    writeBytes(dir.file("2.wav"), wavOf(soft, 2, 96000, 16));
    Shell shell = run("mkdir out && \"$Q\" /f1 --album --ceiling -2 --report r.json 1.wav 2.wav out/");
    ASSERT_EQ(shell.status, 0) << shell.out << shell.err;
    EXPECT_TRUE(contains(shell.err, "The album: gain lowered to ")) << shell.err;
    // A line for each track, then one for the whole programme.
    const std::vector<std::string> lines = reportLines(dir.file("r.json"));
    ASSERT_EQ(lines.size(), 3u);
    const std::string& album = lines[2];
    EXPECT_EQ(album.rfind("{\"input\":[\"1.wav\",\"2.wav\"],\"output\":[\"out/1.wav\",\"out/2.wav\"],"
                          "\"album\":\"gapless\",\"tracks\":2,\"status\":0,",
                          0),
              0u)
        << album;
    EXPECT_EQ(fieldOf(lines[0], "gain_db"), fieldOf(lines[1], "gain_db"));
    EXPECT_EQ(fieldOf(album, "gain_db"), fieldOf(lines[0], "gain_db"));
    EXPECT_NE(fieldOf(album, "gain_db"), "0.00");
    EXPECT_EQ(std::stoull(fieldOf(album, "output_frames")),
              std::stoull(fieldOf(lines[0], "output_frames")) + std::stoull(fieldOf(lines[1], "output_frames")));
    EXPECT_EQ(fieldOf(album, "input_frames"), "12000");
    // The loud track holds the programme's peak.
    EXPECT_EQ(fieldOf(album, "true_peak_dbtp"), fieldOf(lines[0], "true_peak_dbtp"));
    EXPECT_EQ(fieldOf(album, "bits"), "16");
    EXPECT_EQ(fieldOf(album, "float"), "false");
    EXPECT_NE(fieldOf(album, "loudness_lufs"), "(none)");
    EXPECT_NE(fieldOf(album, "loudness_range_lu"), "(none)");
    // The soft track, 12 dB down, is not raised to the ceiling (the join rings into its start).
    const double loudPeak = writtenTruePeak(dir.file("out/1.wav"), "");
    EXPECT_LE(loudPeak, std::pow(10.0, -2.0 / 20.0));
    EXPECT_LT(writtenTruePeak(dir.file("out/2.wav"), ""), loudPeak / 2);
}

}  // namespace

namespace {

// A 24-bit extensible file of channels feeding mask's speakers, with chunks before its samples.
Bytes stemOf(const std::vector<int32_t>& values, int channels, uint32_t rate, uint32_t mask,
             const std::vector<WavChunk>& chunks = {}) {
    Bytes format = extensibleFormatBody(makeFormat(1, static_cast<uint16_t>(channels), rate, 24), 24, 1);
    for (int b = 0; b < 4; ++b) format[20 + static_cast<size_t>(b)] = static_cast<uint8_t>(mask >> (8 * b));
    std::vector<WavChunk> all = {{"fmt ", format}};
    all.insert(all.end(), chunks.begin(), chunks.end());
    all.push_back({"data", intSampleBytes(values, 3)});
    return riffBytes(all);
}

// The text of a levels line after its name.
std::string levelsOf(const std::string& err, const std::string& name) {
    const size_t at = err.find(name + ": peak ");
    return at == std::string::npos ? "(none)" : err.substr(at + name.size(), err.find('\n', at) - at - name.size());
}

}  // namespace

// A stem of six channels as an album and as a split: the outputs joined are
// the stem converted whole, each keeps the speaker mask, and the programme's
// loudness weighs the channels by that mask (front, back and a top centre:
// no LFE, where a stem without a mask would have one), as the whole file's does.
TEST_F(Programme, SurroundStemsMakeAlbumsAndSplits) {
    constexpr int channels = 6;
    constexpr uint32_t mask = 0x837, frames = 24000, cut = 9001;
    const std::vector<int32_t> take = toneValues(frames, channels, 24);
    const auto at = [&](uint32_t frame) { return take.begin() + static_cast<long>(frame) * channels; };
    writeBytes(dir.file("take.wav"), stemOf(take, channels, 48000, mask));
    writeBytes(dir.file("t1.wav"), stemOf({take.begin(), at(cut)}, channels, 48000, mask));
    writeBytes(dir.file("t2.wav"), stemOf({at(cut), take.end()}, channels, 48000, mask));
    writeBytes(dir.file("other.wav"), stemOf({at(cut), take.end()}, channels, 48000, 0x3F));
    writeBytes(dir.file("set.wav"), stemOf(take, channels, 48000, mask, markerChunks({{cut, "B"}})));
    // The dither too (16 and 24-bit) is the whole file's, however the tracks cut its blocks.
    for (const auto& [depth, bytes] : {std::pair{"/24", size_t{3}}, {"", size_t{2}}}) {
        SCOPED_TRACE(depth);
        const std::string options = std::string("/f1 ") + depth;
        Shell shell = run("rm -rf album split && mkdir album split && \"$Q\" " + options +
                          " take.wav whole.wav && \"$Q\" " + options + " --album t1.wav t2.wav album/ && \"$Q\" " +
                          options + " --split set.wav split/");
        ASSERT_EQ(shell.status, 0) << shell.out << shell.err;
        const Bytes whole = dataOf(dir.file("whole.wav"));
        for (const auto& names : {std::vector<std::string>{"album/t1.wav", "album/t2.wav"},
                                  std::vector<std::string>{"split/01.wav", "split/02 B.wav"}}) {
            SCOPED_TRACE(names[0]);
            Bytes joined;
            for (const std::string& name : names) {
                const Bytes file = readBytes(dir.file(name));
                const Bytes format = chunkBody(file, "fmt ");
                ASSERT_EQ(format.size(), 40u) << name;
                EXPECT_EQ(format[2], channels);
                EXPECT_EQ(format[20] | format[21] << 8, static_cast<int>(mask)) << name;
                const Bytes part = chunkBody(file, "data");
                joined.insert(joined.end(), part.begin(), part.end());
            }
            EXPECT_EQ(dataOf(dir.file(names[0])).size(), size_t{cut} * 441 / 480 * channels * bytes);
            EXPECT_TRUE(joined == whole) << joined.size() << " against " << whole.size();
        }
        const std::string levels = levelsOf(shell.err, "whole.wav");
        EXPECT_NE(levels.find("LUFS"), std::string::npos) << shell.err;
        EXPECT_EQ(levels.find("-inf"), std::string::npos) << levels;
        EXPECT_EQ(levelsOf(shell.err, "The album of 2 tracks"), levels);
    }

    Shell shell = run("\"$Q\" /f1 --album t1.wav other.wav album/");
    EXPECT_EQ(shell.status, 249);
    EXPECT_TRUE(contains(shell.err,
                         "other.wav feeds the speakers of mask 0x3F, but the album's first track t1.wav those "
                         "of 0x837"))
        << shell.err;
}
