// Designs the built-in filters and writes them as filters/records.cpp: the
// three characters at 320 taps per sample of the lower rate (for 44.1 kHz
// output, and every pair whose rates divide that common rate), and the same
// three at 147 (a 48 kHz family's lower rate with a 44.1 kHz family's higher
// one), designed to the same figures scaled with the lower rate.
//
// Each design is a windowed sinc of exactly N taps centred on tap M; its N-point
// DFT gives the wanted effective response E. The record stores steps of a
// running value D whose neighbour means are E, so the steps are chosen in
// closed loop from the values already decoded: rounding errors cannot pile up,
// and the alternating part of D is kept within a few steps of the ideal.
//
//   cmake --build build --target design-filters   rewrites filters/records.cpp
//   design-filters-tool OUTPUT.cpp                 writes the records elsewhere
//   design-filters-tool --try INDEX BETA CUTOFF [WINDOW [POWER]]
//       measures an unquantised variant of record INDEX (WINDOW 0 ... 3 as
//       WindowKind), to explore a design before committing to it
#include <bzlib.h>
#include <fftw3.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "filters/filters.h"
#include "filters/response.h"

namespace {
constexpr uint32_t stepLimit = 4294967295u;

// A Kaiser window is sum_k (z / 2)^(2k) / (k!)^2 with z = beta sqrt(1 - x^2);
// leaving out its first terms makes it meet zero at the edges with that many
// vanishing derivatives, so that the far stopband falls faster.
enum class WindowKind { kaiser, kaiserLessOne, kaiserLessTwo, kaiserLessThree };

struct Design {
    const char* name;
    uint32_t commonRate, outputRate, inputRate;  // outputRate: the lower rate the taps are designed for
    uint32_t tapCount;
    double cutoff;  // Hz, where the ideal low-pass ends
    double beta;
    WindowKind window;
    double power;        // the window is raised to this power (with beta / power inside)
    bool zeroSignature;  // the payload's first two bytes are stored as zero
    uint8_t pad[4];
    const char* arrayName;
    const char* purpose;
};

// In catalogue order. The 147-tap designs keep the half length of the 320-tap
// ones in samples of the lower rate (2334.75, 800.2 and 6979.7 of them, to the
// nearest odd tap count) and their cut-off and window, scaled from 44.1 to 48 kHz.
const Design designs[] = {
    {"96->44.1 Sharp, 100Hz transition",
     14112000,
     44100,
     96000,
     1494243,
     21985.0,
     20.3,
     WindowKind::kaiser,
     1.0,
     true,
     {0x6C, 0x6D, 0x6E, 0x6F},
     "sharpRecord",
     "the long design: nothing aliases into the output band"},
    {"96->44.1 Light, minimal filter",
     14112000,
     44100,
     96000,
     3485,
     21880.0,
     11.0,
     WindowKind::kaiser,
     1.0,
     true,
     {0x6C, 0x6D, 0x6E, 0x6F},
     "lightRecord",
     "the short design with the least ringing"},
    {"96->44.1 Medium, \"Goldilocks\"  ",
     14112000,
     44100,
     96000,
     30389,
     22035.0,
     17.2,
     WindowKind::kaiser,
     1.0,
     false,
     {0xCC, 0xCC, 0xCC, 0xCC},
     "mediumRecord",
     "between the two"},
    {"88.2->48 Sharp, 109Hz transition",
     7056000,
     48000,
     88200,
     686419,
     21985.0 * 48.0 / 44.1,
     20.3,
     WindowKind::kaiser,
     1.0,
     true,
     {0x6C, 0x6D, 0x6E, 0x6F},
     "sharpCrossRecord",
     "the Sharp design at 147 taps per sample of a 48 kHz family's lower rate"},
    {"88.2->48 Light, minimal filter",
     7056000,
     48000,
     88200,
     1601,
     21880.0 * 48.0 / 44.1,
     11.0,
     WindowKind::kaiser,
     1.0,
     true,
     {0x6C, 0x6D, 0x6E, 0x6F},
     "lightCrossRecord",
     "the Light design at 147 taps per sample"},
    {"88.2->48 Medium, \"Goldilocks\"",
     7056000,
     48000,
     88200,
     13961,
     22035.0 * 48.0 / 44.1,
     17.2,
     WindowKind::kaiser,
     1.0,
     false,
     {0xCC, 0xCC, 0xCC, 0xCC},
     "mediumCrossRecord",
     "the Medium design at 147 taps per sample"},
};
constexpr int designCount = static_cast<int>(std::size(designs));

const char* windowName(WindowKind kind) {
    switch (kind) {
    case WindowKind::kaiser: return "Kaiser";
    case WindowKind::kaiserLessOne: return "Kaiser less its first series term";
    case WindowKind::kaiserLessTwo: return "Kaiser less its first two series terms";
    default: return "Kaiser less its first three series terms";
    }
}

double besselTail(double z, int skip) {
    double value = std::cyl_bessel_i(0.0, z);
    double term = 1.0, quarter = z * z / 4.0;
    for (int k = 0; k < skip; ++k) {
        value -= term;
        term *= quarter / ((k + 1.0) * (k + 1.0));
    }
    return value;
}

double windowAt(const Design& d, int n, int m) {
    if (d.window == WindowKind::kaiser) {
        double x = static_cast<double>(n) / m;
        return std::cyl_bessel_i(0.0, d.beta * std::sqrt(std::max(0.0, 1.0 - x * x))) / std::cyl_bessel_i(0.0, d.beta);
    }
    int skip = static_cast<int>(d.window);
    double x = static_cast<double>(n) / (m + 1);
    double b = d.beta / d.power;
    return std::pow(besselTail(b * std::sqrt(1.0 - x * x), skip) / besselTail(b, skip), d.power);
}

// The zero-phase taps w[-M ... M], stored from index 0, normalised to sum 1.
std::vector<double> designTaps(const Design& d) {
    int n = static_cast<int>(d.tapCount), m = (n - 1) / 2;
    std::vector<double> w(n);
    double band = 2.0 * d.cutoff / d.commonRate;
    for (int i = 0; i <= m; ++i) {
        double sinc = band;
        if (i > 0) {
            double y = band * i;
            y -= 2.0 * std::floor(y / 2.0);
            sinc = std::sin(std::numbers::pi * y) / (std::numbers::pi * i);
        }
        w[m + i] = w[m - i] = sinc * windowAt(d, i, m);
    }
    long double sum = 0.0L;
    for (double v : w) sum += v;
    for (double& v : w) v = static_cast<double>(v / sum);
    return w;
}

// E[0 ... M]: the N-point DFT of the taps about their centre.
std::vector<double> effectiveResponse(const std::vector<double>& w) {
    int n = static_cast<int>(w.size()), m = (n - 1) / 2;
    double* in = fftw_alloc_real(n);
    fftw_complex* out = fftw_alloc_complex(n / 2 + 1);
    fftw_plan plan = fftw_plan_dft_r2c_1d(n, in, out, FFTW_ESTIMATE);
    in[0] = w[m];
    for (int i = 1; i <= m; ++i) in[i] = in[n - i] = w[m + i];
    fftw_execute(plan);
    std::vector<double> e(m + 1);
    for (int k = 0; k <= m; ++k) e[k] = out[k][0];
    fftw_destroy_plan(plan);
    fftw_free(in);
    fftw_free(out);
    return e;
}

struct Quantised {
    std::vector<uint32_t> steps;
    double deltaScale, deltaOffset, startValue;
    double idealFall, idealRise;  // the largest fall and rise of the ideal D
    double worstMeanError;        // largest |decoded mean - E|
    double worstAlternation;      // largest |decoded D - ideal D|
};

// D[k] + D[k - 1] = 2 E[k] from D[0] = E[0] = 1, the values the steps should reach.
std::vector<long double> idealValues(const std::vector<double>& e) {
    std::vector<long double> ideal(e.size());
    ideal[0] = 1.0L;
    for (size_t k = 1; k < e.size(); ++k) ideal[k] = 2.0L * e[k] - ideal[k - 1];
    return ideal;
}

double decodeOne(double x, uint32_t q, double scale, double offset) {
    double s = static_cast<double>(q) * scale;
    s = s + offset;
    return x + s;
}

bool quantise(const std::vector<double>& e, Quantised* out) {
    std::vector<long double> ideal = idealValues(e);
    long double fall = 0.0L, rise = 0.0L;
    for (size_t k = 1; k < ideal.size(); ++k) {
        fall = std::max(fall, ideal[k - 1] - ideal[k]);
        rise = std::max(rise, ideal[k] - ideal[k - 1]);
    }
    out->idealFall = static_cast<double>(fall);
    out->idealRise = static_cast<double>(rise);
    // A scale with at most 20 significant bits times 2^-53 makes q * scale and
    // q * scale + offset exact for every 32-bit q: each step is an exact
    // multiple of the scale, and only the running sum rounds.
    double range = static_cast<double>(fall + rise) * 1.002 + 4e-9;
    double unit = std::ldexp(1.0, -53);
    double c = std::ceil(range / stepLimit / unit);
    if (c >= 1048576.0) return false;
    double scale = c * unit;
    double zeroStep = std::ceil((static_cast<double>(fall) * 1.001 + 2e-9) / scale);
    double offset = -zeroStep * scale;
    out->deltaScale = scale;
    out->deltaOffset = offset;
    out->startValue = 1.0;
    // D may stray from the ideal by this much before the rounding is steered back.
    const long double bound = 4.0L * scale;
    size_t count = e.size();
    out->steps.assign(count, 0);
    out->steps[0] = static_cast<uint32_t>(zeroStep);
    double x = decodeOne(out->startValue, out->steps[0], scale, offset);
    if (x != 1.0) return false;
    out->worstMeanError = 0.0;
    out->worstAlternation = 0.0;
    for (size_t k = 1; k < count; ++k) {
        long double target = 2.0L * e[k] - x;
        long double wanted = (target - x) / scale + zeroStep;
        long double low = std::floor(wanted);
        if (low < 0.0L || low + 1.0L > stepLimit) {
            std::fprintf(stderr, "step %zu out of range: %.3Lf\n", k, wanted);
            return false;
        }
        uint32_t candidates[2] = {static_cast<uint32_t>(low), static_cast<uint32_t>(low + 1.0L)};
        double values[2];
        long double meanError[2], drift[2];
        for (int j = 0; j < 2; ++j) {
            values[j] = decodeOne(x, candidates[j], scale, offset);
            meanError[j] = std::fabs((static_cast<long double>(values[j]) + x) / 2.0L - e[k]);
            drift[j] = std::fabs(values[j] - ideal[k]);
        }
        int pick = meanError[0] <= meanError[1] ? 0 : 1;
        if (drift[pick] > bound && drift[1 - pick] < drift[pick]) pick = 1 - pick;
        out->steps[k] = candidates[pick];
        out->worstMeanError = std::max(out->worstMeanError, static_cast<double>(meanError[pick]));
        out->worstAlternation = std::max(out->worstAlternation, static_cast<double>(drift[pick]));
        x = values[pick];
    }
    return true;
}

std::vector<unsigned char> compress(const std::vector<uint32_t>& steps) {
    std::vector<unsigned char> raw(steps.size() * 4);
    for (size_t i = 0; i < steps.size(); ++i)
        for (int b = 0; b < 4; ++b) raw[4 * i + b] = static_cast<unsigned char>(steps[i] >> (8 * b));
    unsigned int size = static_cast<unsigned int>(raw.size() + raw.size() / 100 + 1024);
    std::vector<unsigned char> packed(size);
    int result = BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(packed.data()), &size,
                                          reinterpret_cast<char*>(raw.data()), static_cast<unsigned int>(raw.size()), 9,
                                          0, 0);
    if (result != BZ_OK) return {};
    packed.resize(size);
    return packed;
}

std::vector<unsigned char> makeRecord(const Design& d, const Quantised& q, const std::vector<unsigned char>& payload) {
    FilterRecordHeader h;
    std::memset(&h, 0, sizeof h);
    std::memcpy(h.magic, "FLT0", 4);
    std::memcpy(h.name, d.name, std::min(sizeof h.name, std::strlen(d.name)));
    h.commonRate = d.commonRate;
    h.outputRate = d.outputRate;
    h.inputRate = d.inputRate;
    h.tapCount = d.tapCount;
    h.reserved = 16898944;
    h.deltaScale = q.deltaScale;
    h.startValue = q.startValue;
    h.deltaOffset = q.deltaOffset;
    h.payloadSize = static_cast<uint32_t>(payload.size());
    std::memcpy(h.pad, d.pad, 4);
    std::vector<unsigned char> record(sizeof h + payload.size());
    std::memcpy(record.data(), &h, sizeof h);
    std::memcpy(record.data() + sizeof h, payload.data(), payload.size());
    if (d.zeroSignature) record[sizeof h] = record[sizeof h + 1] = 0;
    return record;
}

// The figures of every design as at a lower rate of 44.1 kHz, where the
// character's bands are stated: the same taps at another lower rate have every
// frequency scaled with it.
std::vector<std::string> measure(const double* taps, uint32_t tapCount, int index) {
    const Design& d = designs[index];
    FilterFigures figures;
    const double rate = static_cast<double>(d.commonRate) / d.outputRate * 44100.0;
    measureFilter(taps, static_cast<int>(tapCount), rate, bandsOf(index % 3), 8, &figures);
    return describeFigures(figures);
}

int tryDesign(int index, double beta, double cutoff, int window, double power) {
    Design d = designs[index];
    d.beta = beta;
    d.cutoff = cutoff;
    if (window >= 0) d.window = static_cast<WindowKind>(window);
    if (power > 0.0) d.power = power;
    std::vector<double> w = designTaps(d);
    for (const std::string& line : measure(w.data(), d.tapCount, index)) std::printf("%s\n", line.c_str());
    std::vector<double> e = effectiveResponse(w);
    std::vector<long double> ideal = idealValues(e);
    long double rise = 0.0L, fall = 0.0L;
    for (size_t k = 1; k < ideal.size(); ++k) {
        fall = std::max(fall, ideal[k - 1] - ideal[k]);
        rise = std::max(rise, ideal[k] - ideal[k - 1]);
    }
    std::printf("ideal steps: largest fall %.6Lg, largest rise %.3Lg\n", fall, rise);
    return 0;
}

std::string hexDouble(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    char text[64];
    std::snprintf(text, sizeof text, "%.17g (0x%016llX)", v, static_cast<unsigned long long>(bits));
    return text;
}

int writeRecords(const char* path) {
    std::string source =
        "// Generated by tools/designFilters.cpp (cmake --build build --target design-filters);\n"
        "// do not edit. Each record: an 88-byte header, then the bzip2-compressed steps.\n"
        "#include \"filters/records.h\"\n";
    for (int index = 0; index < designCount; ++index) {
        const Design& d = designs[index];
        std::fprintf(stderr, "designing %s\n", d.name);
        std::vector<double> e = effectiveResponse(designTaps(d));
        Quantised q;
        if (!quantise(e, &q)) {
            std::fprintf(stderr, "%s: the steps do not fit 0 ... 4294967295\n", d.name);
            return 1;
        }
        std::vector<unsigned char> payload = compress(q.steps);
        if (payload.empty()) return 1;
        std::vector<unsigned char> record = makeRecord(d, q, payload);
        FilterState state = {};
        FilterRecord built = {record.data(), static_cast<uint32_t>(record.size())};
        int result = buildFilter(built, &state);
        std::printf("\n");
        if (result != 0) {
            std::fprintf(stderr, "%s: the record does not build (%d)\n", d.name, result);
            return 1;
        }
        std::vector<std::string> figures = measure(state.taps, d.tapCount, index);
        std::free(state.taps);

        char text[400];
        source += "\n// Record " + std::to_string(index) + ", \"" + d.name + "\": " + d.purpose + ".\n";
        std::snprintf(text, sizeof text,
                      "// Design: %u taps, ideal low-pass to %.1f Hz at %u Hz, %s window, beta %.3f.\n", d.tapCount,
                      d.cutoff, d.commonRate, windowName(d.window), d.beta);
        source += text;
        std::snprintf(text, sizeof text,
                      "// Steps: ideal largest fall %.6g and rise %.3g per bin; decoded means within %.3g of the\n"
                      "// design, decoded values within %.3g of the ideal; %zu payload bytes.\n",
                      q.idealFall, q.idealRise, q.worstMeanError, q.worstAlternation, payload.size());
        source += text;
        source += "// deltaScale " + hexDouble(q.deltaScale) + ", deltaOffset " + hexDouble(q.deltaOffset) +
                  ",\n// startValue " + hexDouble(q.startValue) + ".\n";
        source += d.outputRate == 44100 ? "// Measured from the taps as built:\n"
                                        : "// Measured from the taps as built, as at a lower rate of 44.1 kHz:\n";
        for (const std::string& line : figures) source += "//   " + line + "\n";
        source += "const unsigned char " + std::string(d.arrayName) + "[] = {";
        for (size_t i = 0; i < record.size(); ++i) {
            if (i % 24 == 0) source += "\n";
            std::snprintf(text, sizeof text, "%u,", record[i]);
            source += text;
        }
        source += "\n};\nconst uint32_t " + std::string(d.arrayName) + "Size = sizeof(" + d.arrayName + ");\n";
    }
    FILE* file = std::fopen(path, "wb");
    if (!file) return 1;
    std::fwrite(source.data(), 1, source.size(), file);
    return std::fclose(file) == 0 ? 0 : 1;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc >= 5 && std::strcmp(argv[1], "--try") == 0)
        return tryDesign(std::atoi(argv[2]), std::atof(argv[3]), std::atof(argv[4]), argc > 5 ? std::atoi(argv[5]) : -1,
                         argc > 6 ? std::atof(argv[6]) : 0.0);
    if (argc == 2) return writeRecords(argv[1]);
    std::fprintf(stderr, "usage: design-filters-tool OUTPUT.cpp | --try INDEX BETA CUTOFF [WINDOW [POWER]]\n");
    return 2;
}
