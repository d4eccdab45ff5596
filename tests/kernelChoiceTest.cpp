// Whole conversions on the kernels a user can force: every variant gives the
// bytes of the default one, also while one block is written and the next read
// at the same time on two threads.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/conversion.h"
#include "app/convertFile.h"
#include "dsp/isaForTests.h"
#include "quillon/quillon.h"
#include "tests/testSupport.h"
#include "tests/wavSupport.h"
#include "wav/wav.h"

namespace {

struct Layout {
    const char* name;
    uint16_t formatTag;
    uint16_t channels;
    uint32_t rate;
    uint16_t bits;
};

// A few seconds of a sweep, so that several blocks are read while others are
// written.
std::vector<uint8_t> sweepFile(const Layout& layout) {
    const int frames = static_cast<int>(layout.rate) * 7 / 2;
    std::vector<int32_t> words;
    std::vector<float> floats;
    for (int k = 0; k < frames; ++k)
        for (int c = 0; c < layout.channels; ++c) {
            double t = static_cast<double>(k) / layout.rate;
            double s = 0.6 * std::sin(2000.0 * t * t * (c + 1)) + 0.3 * std::sin(977.0 * t);
            floats.push_back(static_cast<float>(s));
            words.push_back(static_cast<int32_t>(std::lrint(std::ldexp(s, layout.bits - 1))));
        }
    WavFormat format = makeFormat(layout.formatTag, layout.channels, layout.rate, layout.bits);
    return buildWavBytes(format, {},
                         layout.formatTag == 3 ? floatSampleBytes(floats) : intSampleBytes(words, layout.bits / 8));
}

std::vector<uint8_t> convertOnce(const std::string& in, const std::string& out, int bits, int threads) {
    // Each run is a dither stream of its own, from the same start.
    RunSettings settings{bits, false, 0, 1};
    settings.threads = threads;
    testing::internal::CaptureStdout();
    int code = convertFile(in.c_str(), out.c_str(), settings);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(code, 0);
    return readBytes(out);
}

// The portable decoding and encoding once worked in one static area: a block
// encoded on one thread while the next was decoded on the other corrupted both.
// 16-bit output is compared with the default kernels' bytes. The vector FIR
// kernels fuse their multiply-adds and may differ from the portable ones in the
// last bit of a 32-bit sample, so 32-bit output is compared with the portable
// kernels on one thread, which never overlaps a read and a write.
TEST(KernelChoice, PortableKernelsOnTwoThreadsGiveTheBytesOfOneThread) {
    const Layout layouts[] = {
        {"16-bit stereo 96 kHz", 1, 2, 96000, 16},
        {"packed 24-bit stereo 96 kHz", 1, 2, 96000, 24},
        {"float mono 48 kHz", 3, 1, 48000, 32},
    };
    struct Reference {
        int bits;
        KernelVariant variant;
    };
    const Reference references[] = {{16, KernelVariant::automatic}, {32, KernelVariant::portable}};
    ScratchDir dir;
    for (const Layout& layout : layouts) {
        writeBytes(dir.file("in.wav"), sweepFile(layout));
        for (const Reference& reference : references) {
            ASSERT_EQ(useKernelVariant(reference.variant), QUILLON_OK);
            std::vector<uint8_t> expected = convertOnce(dir.file("in.wav"), dir.file("reference.wav"), reference.bits,
                                                        1);
            ASSERT_EQ(useKernelVariant(KernelVariant::portable), QUILLON_OK);
            std::vector<uint8_t> got = convertOnce(dir.file("in.wav"), dir.file("portable.wav"), reference.bits, 2);
            ASSERT_EQ(got.size(), expected.size()) << layout.name << ", " << reference.bits << "-bit output";
            size_t differing = 0;
            for (size_t i = 0; i < got.size(); ++i) differing += got[i] != expected[i];
            EXPECT_EQ(differing, 0u) << layout.name << ", " << reference.bits << "-bit output";
        }
    }
    useKernelVariant(KernelVariant::automatic);
}

// In the process itself: a name the processor runs can be followed, an unknown
// one or one it cannot run is refused, by the kit and through the public API
// alike; runs on every architecture (beyond x86 only the portable name runs).
TEST(KernelVariant, EnvironmentIsFollowedOrRefused) {
    struct Case {
        const char* isa;
        KernelVariant variant;  // automatic: no variant
    };
    const Case cases[] = {{"portable", KernelVariant::portable}, {"avx2", KernelVariant::avx2},
                          {"avx512", KernelVariant::avx512},     {"neon", KernelVariant::neon},
                          {"avx", KernelVariant::automatic},     {"Portable", KernelVariant::automatic},
                          {"", KernelVariant::portable}};
    for (const Case& c : cases) {
        setenv("QUILLON_ISA", c.isa, 1);
        const KernelRequest request = kernelEnvironment();
        int publicStatus = 1;
        quillon_kernels(&publicStatus);
        unsetenv("QUILLON_ISA");
        const KernelRequest expected = c.variant == KernelVariant::automatic ? KernelRequest::unnamed
                                       : kernelVariantSupported(c.variant)   ? KernelRequest::followed
                                                                             : KernelRequest::unsupported;
        EXPECT_EQ(request, expected) << c.isa;
        EXPECT_EQ(publicStatus, expected == KernelRequest::followed ? QUILLON_OK : QUILLON_KERNEL_VARIANT) << c.isa;
    }
    EXPECT_EQ(kernelEnvironment(), KernelRequest::followed);
}

struct ProgramRun {
    int status;
    std::string printed;
};

// The program itself, with QUILLON_ISA set to isa (unset when null).
ProgramRun runQuillon(const ScratchDir& dir, const char* isa, const std::string& arguments) {
    std::string command = isa ? std::string("QUILLON_ISA='") + isa + "' " : std::string("unset QUILLON_ISA; ");
    command += std::string(QUILLON_RUNNER) + " " + QUILLON_BINARY + " " + arguments + " >" + dir.file("log") + " 2>&1";
    int raw = std::system(command.c_str());
    std::vector<uint8_t> log = readBytes(dir.file("log"));
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, std::string(log.begin(), log.end())};
}

// Each variant the processor runs converts to the default's bytes; one it
// cannot run, or a name that is no variant, stops the program before it
// touches a file, with the reason and status -11.
TEST(KernelChoice, EnvironmentForcesAVariantOrIsRefused) {
    ScratchDir dir;
    writeBytes(dir.file("in.wav"), sweepFile({"16-bit stereo 96 kHz", 1, 2, 96000, 16}));
    ASSERT_EQ(runQuillon(dir, nullptr, "/f1 /t2 " + dir.file("in.wav") + " " + dir.file("default.wav")).status, 0);
    const std::vector<uint8_t> expected = readBytes(dir.file("default.wav"));
    struct Case {
        const char* isa;
        KernelVariant variant;  // automatic: no variant
    };
    const Case cases[] = {{"portable", KernelVariant::portable}, {"avx2", KernelVariant::avx2},
                          {"avx512", KernelVariant::avx512},     {"neon", KernelVariant::neon},
                          {"", KernelVariant::portable},         {"AVX2", KernelVariant::automatic},
                          {"sse9", KernelVariant::automatic}};
    for (const Case& c : cases) {
        std::remove(dir.file("out.wav").c_str());
        ProgramRun run = runQuillon(dir, c.isa, "/f1 /t2 " + dir.file("in.wav") + " " + dir.file("out.wav"));
        if (c.variant != KernelVariant::automatic && kernelVariantSupported(c.variant)) {
            EXPECT_EQ(run.status, 0) << c.isa << ": " << run.printed;
            EXPECT_EQ(readBytes(dir.file("out.wav")), expected) << c.isa;
            continue;
        }
        EXPECT_EQ(run.status, 256 - 11) << c.isa;
        const std::string reason = c.variant == KernelVariant::automatic
                                       ? "is not a kernel variant: use portable, avx2, avx512 or neon.\n"
                                       : "this processor cannot run the " + std::string(c.isa) + " kernels";
        EXPECT_EQ(run.printed.rfind(std::string("QUILLON_ISA=") + c.isa, 0), 0u) << run.printed;
        EXPECT_NE(run.printed.find(reason), std::string::npos) << run.printed;
        EXPECT_FALSE(fileExists(dir.file("out.wav"))) << c.isa;
    }
}

}  // namespace
