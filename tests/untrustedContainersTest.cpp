// AIFF, AIFC, FLAC, CAF and Wave64 files whose headers say otherwise than
// what they hold, crafted here a few frames long: a file converts only when
// what it says agrees with what it holds, a copy cut short converts what it
// holds with the "ends early" warning, a pipe gives what the same bytes give
// from a file, a chunk beside the samples never moves them, and no parser but
// the one the first bytes name ever sees the file.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/testSupport.h"
#include "tests/wavSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

constexpr uint32_t frames = 4800;  // 50 ms of stereo at 96 kHz

// The tone's 24-bit samples as an AIFF file's big-endian words.
Bytes bigEndianSamples(const std::vector<int32_t>& values) {
    Bytes bytes;
    for (int32_t value : values) appendBe(bytes, static_cast<uint32_t>(value) & 0xFFFFFF, 3);
    return bytes;
}

// An AIFF chunk: id, size, body and, unless left out, the pad byte of an odd size.
Bytes aiffChunk(const char* id, const Bytes& body, bool pad = true) {
    Bytes chunk(id, id + 4);
    appendBe(chunk, body.size(), 4);
    chunk.insert(chunk.end(), body.begin(), body.end());
    if (pad && body.size() % 2 == 1) chunk.push_back(0);
    return chunk;
}

// FORM, the size of what follows (or the size given), then "AIFF" and the chunks.
Bytes aiffForm(const std::vector<Bytes>& chunks, int64_t formSize = -1) {
    Bytes form = {'A', 'I', 'F', 'F'};
    for (const Bytes& chunk : chunks) form.insert(form.end(), chunk.begin(), chunk.end());
    Bytes file = {'F', 'O', 'R', 'M'};
    appendBe(file, formSize >= 0 ? static_cast<uint64_t>(formSize) : form.size(), 4);
    file.insert(file.end(), form.begin(), form.end());
    return file;
}

// The SSND body: offset, block size, padding of offset bytes, the samples.
Bytes soundBody(const Bytes& samples, uint32_t offset = 0) {
    Bytes body;
    appendBe(body, offset, 4);
    appendBe(body, 0, 4);
    body.insert(body.end(), offset, 0);
    body.insert(body.end(), samples.begin(), samples.end());
    return body;
}

// A MARK body of count markers, each at frame 10 * k and named "take k".
Bytes markers(int count) {
    Bytes body;
    appendBe(body, static_cast<uint64_t>(count), 2);
    for (int k = 0; k < count; ++k) {
        appendBe(body, static_cast<uint64_t>(k + 1), 2);
        appendBe(body, static_cast<uint64_t>(10 * k) % frames, 4);
        const std::string name = "take " + std::to_string(k);
        body.push_back(static_cast<uint8_t>(name.size()));
        body.insert(body.end(), name.begin(), name.end());
        if (name.size() % 2 == 0) body.push_back(0);
    }
    return body;
}

// How the input reaches the program.
enum class Road { file, pipe, both };

struct LieCase {
    const char* name;
    Bytes input;       // x.aiff, written here; empty: made by script
    const char* make;  // a shell script that writes x.* (when input is empty)
    const char* inputName;
    Road road;
    int status;
    std::vector<std::string> messages;  // on standard error
    bool sameSamples;                   // the output's samples are the reference's
    std::vector<std::string> absent = {"ends early"};
};

class UntrustedContainers : public testing::Test {
   protected:
    ScratchDir dir;
    bool have(const std::string& tool) { return runShell(dir, "command -v " + tool).status == 0; }
    Bytes file(const std::string& name) { return readBytes(dir.file(name)); }

    void runCases(const std::vector<LieCase>& cases) {
        for (const LieCase& c : cases) {
            SCOPED_TRACE(c.name);
            if (!c.input.empty()) writeBytes(dir.file(c.inputName), c.input);
            if (c.make[0] != '\0') {
                ASSERT_EQ(runShell(dir, c.make).status, 0) << c.make;
            }
            std::vector<Road> roads = {c.road};
            if (c.road == Road::both) roads = {Road::file, Road::pipe};
            for (Road road : roads) {
                SCOPED_TRACE(road == Road::file ? "from the file" : "through a pipe");
                const std::string name = road == Road::pipe ? "-" : c.inputName;
                const std::string script = road == Road::pipe
                                               ? std::string("cat ") + c.inputName + " | \"$Q\" /f1 /32 - out.wav"
                                               : std::string("\"$Q\" /f1 /32 ") + c.inputName + " out.wav";
                Shell shell = runShell(dir, "timeout 20 sh -c '" + script + "'");
                EXPECT_EQ(shell.status, c.status) << shell.out << shell.err;
                for (std::string message : c.messages) {
                    const size_t at = message.find("%s");
                    if (at != std::string::npos) message.replace(at, 2, name);
                    EXPECT_TRUE(contains(shell.err, message)) << message << "\n" << shell.err;
                }
                for (const std::string& message : c.absent) EXPECT_FALSE(contains(shell.err, message)) << shell.err;
                if (c.status == 0 && c.sameSamples) {
                    EXPECT_EQ(chunkBody(file("out.wav"), "data"), chunkBody(file("ref.wav"), "data"));
                }
                EXPECT_EQ(fileExists(dir.file("out.wav")), c.status == 0);
                runShell(dir, "rm -f out.wav");
            }
            runShell(dir, "rm -f x.*");
        }
    }
};

TEST_F(UntrustedContainers, AiffSaysWhatItHolds) {
    const std::vector<int32_t> tone = toneValues(frames, 2, 24);
    writeBytes(dir.file("in.wav"), wavOf(tone, 2, 96000, 24));
    ASSERT_EQ(runShell(dir, "\"$Q\" /f1 /32 in.wav ref.wav").status, 0);
    const Bytes samples = bigEndianSamples(tone);
    const Bytes comm = aiffChunk("COMM", aiffCommBody(2, frames, 24, 96000));
    const Bytes sound = aiffChunk("SSND", soundBody(samples));
    const Bytes whole = aiffForm({comm, sound});
    // Cut short: the header's sizes as they were, half the samples gone.
    const Bytes half(whole.begin(), whole.end() - static_cast<std::ptrdiff_t>(samples.size() / 2));
    Bytes damagedMarkers = markers(3);
    damagedMarkers[2 + 6] = 255;  // the first name's length runs past the chunk
    // A streaming writer's sizes: 0 (ffmpeg), or as if 0x7F000000 bytes followed (sox).
    auto streamed = [&](uint32_t declared, uint32_t soundSize) {
        Bytes bytes = aiffForm({aiffChunk("COMM", aiffCommBody(2, declared, 24, 96000))}, 0);
        appendBe(bytes, 0x53534E44, 4);  // "SSND"
        appendBe(bytes, soundSize, 4);
        appendBe(bytes, 0, 8);
        bytes.insert(bytes.end(), samples.begin(), samples.end());
        return bytes;
    };
    // An offset of 64 bytes into a sample chunk of 16.
    Bytes shortSound;
    appendBe(shortSound, 64, 4);
    appendBe(shortSound, 0, 4);
    shortSound.insert(shortSound.end(), 16, 0);
    Bytes odd = {'x', 'y', 'z'};
    // A description that follows the FORM's end is not the file's.
    Bytes beyondForm = aiffForm({sound});
    beyondForm.insert(beyondForm.end(), comm.begin(), comm.end());
    std::vector<Bytes> annotations(5000, aiffChunk("ANNO", Bytes(2, 'a')));
    annotations.push_back(comm);
    annotations.push_back(sound);
    const std::string end = " ends early: " + std::to_string(frames / 2) + " of " + std::to_string(frames) +
                            " frames present.";
    const std::vector<LieCase> cases = {
        {"cut short", half, "", "x.aiff", Road::both, 0, {"Input file %s" + end}, false, {}},
        {"the sample offset beyond the samples",
         aiffForm({comm, aiffChunk("SSND", shortSound)}),
         "",
         "x.aiff",
         Road::both,
         250,
         {"%s: the SSND chunk's offset lies beyond its samples\n"},
         false},
        {"a marker table that runs past its chunk",
         aiffForm({comm, aiffChunk("MARK", damagedMarkers), sound}),
         "",
         "x.aiff",
         Road::both,
         0,
         {"The markers (MARK chunk) run past their chunk: dropped.\n"},
         true},
        {"two descriptions that disagree",
         aiffForm({comm, aiffChunk("COMM", aiffCommBody(1, frames, 16, 48000)), sound}),
         "",
         "x.aiff",
         Road::both,
         250,
         {"%s: the file holds two COMM chunks that disagree\n"},
         false},
        {"the same description twice", aiffForm({comm, comm, sound}), "", "x.aiff", Road::both, 0, {}, true},
        {"a description after the samples", aiffForm({sound, comm}), "", "x.aiff", Road::file, 0, {}, true},
        {"a streamed file of unknown length", streamed(0, 0), "", "x.aiff", Road::both, 0, {}, true},
        {"a streamed file of placeholder length",
         streamed(0x7F000000 / 6, 8 + 0x7F000000 / 6 * 6),
         "",
         "x.aiff",
         Road::both,
         0,
         {},
         true},
        {"a 40 KB annotation",
         aiffForm({aiffChunk("ANNO", Bytes(40000, 'n')), comm, sound}),
         "",
         "x.aiff",
         Road::both,
         0,
         {},
         true},
        {"a description beyond the FORM's end", beyondForm, "", "x.aiff", Road::both, 250, {}, false},
        {"a 1 MB name",
         aiffForm({aiffChunk("NAME", Bytes(1 << 20, 'n')), comm, sound}),
         "",
         "x.aiff",
         Road::both,
         0,
         {"The INAM tag of 1048576 bytes is longer than the 65536 bytes a tag may hold: dropped.\n"},
         true},
        {"5000 annotations", aiffForm(annotations), "", "x.aiff", Road::both, 0, {}, true},
        {"an odd chunk without its pad byte",
         aiffForm({aiffChunk("APPL", odd, false), comm, sound}),
         "",
         "x.aiff",
         Road::both,
         0,
         {},
         true},
    };
    runCases(cases);
}

// 30000 markers are carried as cue points, none lost on the way.
TEST_F(UntrustedContainers, EveryMarkerIsCarried) {
    const std::vector<int32_t> tone = toneValues(frames, 2, 24);
    writeBytes(dir.file("x.aiff"),
               aiffForm({aiffChunk("COMM", aiffCommBody(2, frames, 24, 96000)), aiffChunk("MARK", markers(30000)),
                         aiffChunk("SSND", soundBody(bigEndianSamples(tone)))}));
    Shell shell = runShell(dir, "\"$Q\" /f1 x.aiff out.wav");
    ASSERT_EQ(shell.status, 0) << shell.err;
    const Bytes cue = chunkBody(file("out.wav"), "cue ");
    ASSERT_GE(cue.size(), 4u);
    EXPECT_EQ(cue[0] | cue[1] << 8 | cue[2] << 16 | cue[3] << 24, 30000);
    // An AIFF output holds 100 of them, and says so.
    shell = runShell(dir, "\"$Q\" /f1 x.aiff out.aiff");
    ASSERT_EQ(shell.status, 0) << shell.err;
    EXPECT_TRUE(contains(shell.err, "29900 cue points")) << shell.err;
}

// FLAC's frames have the last word over its header's total; damage anywhere
// fails the run; frames of another rate than the header's are refused.
TEST_F(UntrustedContainers, FlacFramesOverItsHeader) {
    if (!have("flac")) GTEST_SKIP() << "flac is not installed";
    const uint32_t long_ = 4 * 96000;
    writeBytes(dir.file("in.wav"), wavOf(toneValues(long_, 2, 24), 2, 96000, 24));
    ASSERT_EQ(runShell(dir, "\"$Q\" /f1 /32 in.wav ref.wav && flac -s -f -o take.flac in.wav").status, 0);
    // STREAMINFO follows "fLaC" and its 4-byte block header: block and frame
    // sizes (10 bytes), then 20 bits of rate, 3 of channels, 5 of bits and 36
    // of total.
    const Bytes take = file("take.flac");
    auto withTotal = [&](uint64_t total) {
        Bytes bytes = take;
        bytes[21] = static_cast<uint8_t>((bytes[21] & 0xF0) | (total >> 32));
        for (int k = 0; k < 4; ++k) bytes[22 + k] = static_cast<uint8_t>(total >> (24 - 8 * k));
        return bytes;
    };
    Bytes halfRate = take;  // 48000 = 0x0BB80 in the 20 bits
    halfRate[18] = 0x0B, halfRate[19] = 0xB8;
    halfRate[20] = static_cast<uint8_t>((halfRate[20] & 0x0F) | 0x00);
    auto flipped = [&](size_t fromEnd) {
        Bytes bytes = take;
        bytes[bytes.size() - fromEnd] ^= 0x5A;
        return bytes;
    };
    Bytes tagged = {'I', 'D', '3', 4, 0, 0, 0, 0, 0, 0};
    tagged.insert(tagged.end(), take.begin(), take.end());
    const std::string all = std::to_string(long_);
    const std::vector<LieCase> cases = {
        {"a total smaller than the frames",
         withTotal(100000),
         "",
         "x.flac",
         Road::both,
         0,
         {"Input file %s holds " + all + " frames, more than the 100000 its header declares: all of them converted.\n"},
         true},
        {"a total of one frame",
         withTotal(1),
         "",
         "x.flac",
         Road::both,
         0,
         {"more than the 1 its header declares"},
         true},
        {"a total beyond 4 GB",
         withTotal((uint64_t{1} << 36) - 1),
         "",
         "x.flac",
         Road::both,
         0,
         {"Input file %s ends early: " + all + " of 68719476735 frames present.\n"},
         true,
         {}},
        {"a total larger than the frames",
         withTotal(long_ + 10000),
         "",
         "x.flac",
         Road::both,
         0,
         {"Input file %s ends early: " + all + " of " + std::to_string(long_ + 10000) + " frames present.\n"},
         true,
         {}},
        {"a total one frame's part larger than the frames",
         withTotal(long_ + 1000),
         "",
         "x.flac",
         Road::both,
         255,
         {"%s: damaged FLAC data: the last frame does not decode\n"},
         false},
        {"the header's rate half the frames'",
         halfRate,
         "",
         "x.flac",
         Road::both,
         250,
         {"%s: a frame describes its samples otherwise than the file's header (STREAMINFO)\n"},
         false},
        {"the last byte flipped", flipped(1), "", "x.flac", Road::both, 255, {"%s: damaged FLAC data: "}, false},
        {"a byte flipped 3 KB from the end",
         flipped(3000),
         "",
         "x.flac",
         Road::both,
         255,
         {"%s: damaged FLAC data: "},
         false},
        {"a byte flipped 6 KB from the end",
         flipped(6000),
         "",
         "x.flac",
         Road::both,
         255,
         {"%s: damaged FLAC data: "},
         false},
        {"behind an empty ID3 tag", tagged, "", "x.flac", Road::both, 0, {}, true},
    };
    runCases(cases);
}

// A Wave64 chunk: a 16-byte identifier ("fmt ", "data", ... and the common
// tail), its size counting the 24-byte header, the body padded to 8 bytes.
Bytes wave64Chunk(const char* id, const Bytes& body, uint64_t size = 0) {
    Bytes chunk(id, id + 4);
    const Bytes tail = {0xF3, 0xAC, 0xD3, 0x11, 0x8C, 0xD1, 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A};
    chunk.insert(chunk.end(), tail.begin(), tail.end());
    for (int k = 0; k < 8; ++k) chunk.push_back(static_cast<uint8_t>((size ? size : body.size() + 24) >> (8 * k)));
    chunk.insert(chunk.end(), body.begin(), body.end());
    chunk.insert(chunk.end(), (8 - body.size() % 8) % 8, 0);
    return chunk;
}

Bytes wave64(const std::vector<Bytes>& chunks) {
    Bytes file = {'r', 'i', 'f', 'f', 0x2E, 0x91, 0xCF, 0x11, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00};
    Bytes rest = wave64Chunk("wave", {});
    rest.resize(16);
    for (const Bytes& chunk : chunks) rest.insert(rest.end(), chunk.begin(), chunk.end());
    for (int k = 0; k < 8; ++k) file.push_back(static_cast<uint8_t>((rest.size() + 24) >> (8 * k)));
    file.insert(file.end(), rest.begin(), rest.end());
    return file;
}

// A CAF chunk: a four-letter type, a 64-bit big-endian size, the body.
Bytes cafChunk(const char* type, const Bytes& body, uint64_t size) {
    Bytes chunk(type, type + 4);
    appendBe(chunk, size, 8);
    chunk.insert(chunk.end(), body.begin(), body.end());
    return chunk;
}

// CAF and Wave64 samples begin and end where the file's chunks say: libsndfile
// alone would take a Wave64 chunk after the samples for samples, and read a
// CAF file cut short as 8 bytes shorter still, without a word.
TEST_F(UntrustedContainers, CafAndWave64SamplesEndWhereTheirChunksSay) {
    const std::vector<int32_t> tone = toneValues(frames, 2, 24);
    writeBytes(dir.file("in.wav"), wavOf(tone, 2, 96000, 24));
    ASSERT_EQ(runShell(dir, "\"$Q\" /f1 /32 in.wav ref.wav").status, 0);
    const Bytes little = intSampleBytes(tone, 3);
    const Bytes format = formatBody(makeFormat(1, 2, 96000, 24));
    const Bytes fmt = wave64Chunk("fmt ", format);
    const Bytes data = wave64Chunk("data", little);
    const Bytes after = wave64Chunk("levl", Bytes(40, 0x7F));
    Bytes mpeg = format;
    mpeg[0] = 0x55;
    const Bytes whole = wave64({fmt, data});
    const Bytes cutWave64(whole.begin(), whole.end() - 600);  // 100 frames
    // lpcm, big-endian integers: 6 bytes a frame, one frame a packet.
    Bytes desc;
    appendBe(desc, 0x40F7700000000000, 8);  // 96000.0
    for (uint64_t word : {0x6C70636Du, 0u, 6u, 1u, 2u, 24u}) appendBe(desc, word, 4);
    Bytes edit(4, 0);
    Bytes cafSamples = edit;
    const Bytes big = bigEndianSamples(tone);
    cafSamples.insert(cafSamples.end(), big.begin(), big.end());
    Bytes caf = {'c', 'a', 'f', 'f', 0, 1, 0, 0};
    const Bytes cafDesc = cafChunk("desc", desc, desc.size());
    caf.insert(caf.end(), cafDesc.begin(), cafDesc.end());
    const Bytes cafData = cafChunk("data", cafSamples, cafSamples.size());
    caf.insert(caf.end(), cafData.begin(), cafData.end());
    // Cut by 5 frames.
    const Bytes cutCaf(caf.begin(), caf.end() - 30);
    // One whose data chunk claims more than the whole file (half its samples
    // gone), which libsndfile would take for having no samples at all.
    const Bytes halfCaf(caf.begin(), caf.end() - static_cast<std::ptrdiff_t>(big.size() / 2));
    auto end = [](uint32_t present) {
        return " ends early: " + std::to_string(present) + " of " + std::to_string(frames) + " frames present.";
    };
    const std::vector<LieCase> cases = {
        {"Wave64 as written", whole, "", "x.w64", Road::file, 0, {}, true},
        {"Wave64 with a chunk after the samples", wave64({fmt, data, after}), "", "x.w64", Road::file, 0, {}, true},
        {"Wave64 cut short", cutWave64, "", "x.w64", Road::file, 0, {"Input file %s" + end(frames - 100)}, false, {}},
        {"Wave64 of MPEG samples",
         wave64({wave64Chunk("fmt ", mpeg), data}),
         "",
         "x.w64",
         Road::file,
         250,
         {"%s: the samples are of format tag 0x0055: only PCM and float samples are supported\n"},
         false},
        {"Wave64 with a format chunk of 2^62 bytes",
         wave64({wave64Chunk("fmt ", format, uint64_t{1} << 62), data}),
         "",
         "x.w64",
         Road::file,
         250,
         {"%s: the format (fmt) chunk is no format chunk\n"},
         false},
        {"Wave64 with two data chunks",
         wave64({fmt, data, data}),
         "",
         "x.w64",
         Road::file,
         250,
         {"%s: the file holds two data chunks\n"},
         false},
        {"Wave64 with a chunk of 8 bytes",
         wave64({fmt, wave64Chunk("junk", {}, 8), data}),
         "",
         "x.w64",
         Road::file,
         250,
         {"%s: a chunk is smaller than its header\n"},
         false},
        {"CAF as written", caf, "", "x.caf", Road::file, 0, {}, true},
        {"CAF cut short", cutCaf, "", "x.caf", Road::file, 0, {"Input file %s" + end(frames - 5)}, false, {}},
        {"CAF cut to half", halfCaf, "", "x.caf", Road::file, 0, {"Input file %s" + end(frames / 2)}, false, {}},
    };
    runCases(cases);
    if (!have("sndfile-convert")) GTEST_SKIP() << "sndfile-convert is not installed";
    // The ALAC decoder's rice limit (kb, the configuration's ninth byte) at 32:
    // libsndfile's decoder would shift 32-bit words by it.
    ASSERT_EQ(runShell(dir, "sndfile-convert -alac24 in.wav alac.caf").status, 0);
    Bytes alac = file("alac.caf");
    const std::string text(alac.begin(), alac.end());
    const size_t cookie = text.find("kuki");
    ASSERT_NE(cookie, std::string::npos);
    const size_t config = cookie + 12 + (text.compare(cookie + 16, 4, "frma") == 0 ? 12 : 0);
    ASSERT_EQ(alac[config + 8], 14);
    alac[config + 8] = 32;
    runCases({{"ALAC of a rice limit of 32",
               alac,
               "",
               "x.caf",
               Road::file,
               250,
               {"%s: the ALAC decoder's configuration (kuki chunk) is damaged\n"},
               false}});
}

// Only the parsers Quillon means to use see a file, its peeks included.
TEST_F(UntrustedContainers, NoOtherParserSeesTheFile) {
    if (!have("sox")) GTEST_SKIP() << "sox is not installed";
    writeBytes(dir.file("in.wav"), wavOf(toneValues(frames, 2, 24), 2, 96000, 24));
    ASSERT_EQ(runShell(dir, "\"$Q\" /f1 /32 in.wav ref.wav").status, 0);
    // Wave64 with a second format chunk of another rate before its samples.
    ASSERT_EQ(runShell(dir, "sox in.wav take.w64").status, 0);
    Bytes twoFormats = file("take.w64");
    const size_t format = 40;
    const size_t formatSize = twoFormats[format + 16] | twoFormats[format + 17] << 8;
    Bytes second(twoFormats.begin() + format,
                 twoFormats.begin() + static_cast<std::ptrdiff_t>(format + ((formatSize + 7) & ~size_t{7})));
    second[24 + 4] ^= 0x40;  // the rate
    twoFormats.insert(twoFormats.begin() + static_cast<std::ptrdiff_t>(format), second.begin(), second.end());
    const uint64_t riffSize = twoFormats.size();
    for (int k = 0; k < 8; ++k) twoFormats[16 + k] = static_cast<uint8_t>(riffSize >> (8 * k));
    const char* notRead = "%s: not a container Quillon reads";
    const std::vector<LieCase> cases = {
        {"Wave64 through a pipe",
         {},
         "sox in.wav x.w64",
         "x.w64",
         Road::pipe,
         250,
         {"-: this container cannot be read from a pipe: name the file instead\n"},
         false},
        {"a 65-byte Wave64 file through a pipe",
         {},
         "sox in.wav t.w64 && head -c 65 t.w64 > x.w64",
         "x.w64",
         Road::pipe,
         250,
         {"-: this container cannot be read from a pipe"},
         false},
        {"CAF through a pipe",
         {},
         "sox in.wav x.caf",
         "x.caf",
         Road::pipe,
         250,
         {"-: this container cannot be read from a pipe"},
         false},
        {"Wave64 with two formats that disagree",
         twoFormats,
         "",
         "x.w64",
         Road::file,
         250,
         {"%s: the file holds two format (fmt) chunks that disagree\n"},
         false},
        {"AU behind an ID3 tag",
         {},
         "printf 'ID3\\4\\0\\0\\0\\0\\0\\0' > x.mp3 && sox in.wav -t au - >> x.mp3",
         "x.mp3",
         Road::both,
         250,
         {notRead},
         false},
        {"RIFX behind an ID3 tag",
         {},
         "printf 'ID3\\4\\0\\0\\0\\0\\0\\0RIFX\\0\\0\\0\\x24WAVE' > x.mp3",
         "x.mp3",
         Road::both,
         250,
         {notRead},
         false},
    };
    runCases(cases);
    // A batch's skip check and the overwrite check read no AU, VOC or IRCAM file.
    for (const char* type : {"au", "voc", "ircam"}) {
        SCOPED_TRACE(type);
        Shell shell = runShell(dir, std::string("mkdir -p b && sox -n -r 44100 -c 2 -b 16 -t ") + type +
                                        " b/x.wav synth 0.1 sine 440 && \"$Q\" /f1 'b/*.wav' b/cd_; "
                                        "cp in.wav y.wav && cp b/x.wav y_out.wav && \"$Q\" /f1 y.wav y_out.wav");
        EXPECT_FALSE(contains(shell.out + shell.err, "already 44.1 kHz")) << shell.out << shell.err;
        EXPECT_TRUE(contains(shell.err, "b/x.wav: not a container Quillon reads")) << shell.err;
        EXPECT_TRUE(contains(shell.err, "y_out.wav")) << shell.err;
        runShell(dir, "rm -rf b y.wav y_out.wav");
    }
}

}  // namespace
