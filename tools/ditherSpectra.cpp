// Writes docs/dither-spectra.svg: the spectrum of the requantisation error of a
// -60 dBFS 997 Hz tone written as 16-bit samples with each dither (/d0, /d1,
// /d2), the tone itself taken out, by Welch's method (Hann windows of 4096).
//   cmake --build build --target dither-plot
#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

#include "quillon/quillon.h"

namespace {

// Sets the whole sample grid: the tone is generated at this rate, and the plot's right edge is
// half of it, 22050 Hz.
constexpr double rate = 44100.0;
constexpr int window = 4096;
// Takes a full scale of 1.0 to 16-bit steps, so the tone's amplitude of 0.001 is 32.768 steps.
constexpr double step = 32768.0;

// The 16-bit output of the signal with one dither, as requantisation error in steps.
std::vector<double> errorWith(const std::vector<double>& signal, int32_t ditherType) {
    quillon_quantizer* q = quillon_quantizer_create(1, 16, ditherType, nullptr);
    std::vector<int32_t> samples(signal.size());
    const double* const channels[1] = {signal.data()};
    const long got = q ? quillon_quantize(q, channels, signal.size(), samples.data()) : 0;
    quillon_quantizer_destroy(q);
    // A quantiser that could not be created counts as 0 samples and a negative return is raised to
    // 0, so neither can turn into a huge vector size.
    std::vector<double> error(static_cast<size_t>(std::max(got, 0L)));
    // Subtracting the exact input in steps takes the tone out and leaves the error alone: at the
    // tone's peak of 32.768, an output of 33 gives 0.232.
    for (size_t k = 0; k < error.size(); ++k) error[k] = samples[k] - signal[k] * step;
    return error;
}

// Power per bin in dB relative to flat TPDF's (a quarter of a step squared, spread evenly).
std::vector<double> spectrumOf(const std::vector<double>& x) {
    // The plan keeps the address of segment's storage, so the vector must not be resized while the
    // plan is in use.
    std::vector<double> segment(window), power(window / 2 + 1, 0.0);
    fftw_complex* bins = fftw_alloc_complex(window / 2 + 1);
    fftw_plan plan = fftw_plan_dft_r2c_1d(window, segment.data(), bins, FFTW_ESTIMATE);
    // The sum of the squared window values, 4096 * 3/8 = 1536. White noise of variance v has an
    // expected squared bin magnitude of v times this sum, so dividing by it gives back v in each
    // bin.
    double windowPower = 0.0;
    for (int i = 0; i < window; ++i)
        windowPower += std::pow(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / window), 2);
    int segments = 0;
    // Segments overlap by half and a last partial one is dropped: the 882000 samples of main give
    // 429 segments.
    for (size_t start = 0; start + window <= x.size(); start += window / 2, ++segments) {
        for (int i = 0; i < window; ++i)
            segment[i] = x[start + i] * (0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / window));
        fftw_execute(plan);
        for (int k = 0; k <= window / 2; ++k) power[k] += bins[k][0] * bins[k][0] + bins[k][1] * bins[k][1];
    }
    fftw_destroy_plan(plan);
    fftw_free(bins);
    // Averages over the segments, undoes the window's gain and divides by the TPDF error power of
    // 0.25, so flat TPDF lies at 0 dB. An error of 1/12 spread evenly would lie at -4.8 dB. The
    // floor of 1e-12 keeps the logarithm finite for an empty bin, at -120 dB.
    for (double& p : power) p = 10.0 * std::log10(std::max(p / segments / windowPower / 0.25, 1e-12));
    return power;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s docs/dither-spectra.svg\n", argv[0]);
        return 2;
    }
    std::vector<double> signal(20 * 44100);
    for (size_t k = 0; k < signal.size(); ++k) signal[k] = 0.001 * std::sin(2.0 * std::numbers::pi * 997.0 * k / rate);
    const char* names[] = {"/d0 no dither", "/d1 shaped TPDF", "/d2 noise-shaped TPDF"};
    const char* colours[] = {"#999999", "#1f5fbf", "#c0392b"};
    const int width = 900, height = 420, left = 60, top = 40, plotWidth = 800, plotHeight = 320;
    const double low = -40.0, high = 40.0;
    std::string svg = "<svg xmlns='http://www.w3.org/2000/svg' width='" + std::to_string(width) + "' height='" +
                      std::to_string(height) +
                      "' font-family='sans-serif'>\n<rect width='100%' height='100%' fill='#f8f8f8'/>\n"
                      "<text x='60' y='24' font-size='14'>Requantisation error of a -60 dBFS 997 Hz tone at 16 bits, "
                      "dB relative to flat TPDF</text>\n";
    char text[256];
    for (double v = low; v <= high; v += 10.0) {
        // SVG's y grows downwards, so the highest level has the smallest y: 40 dB is at 40 and -40
        // dB at 360.
        const double y = top + (high - v) / (high - low) * plotHeight;
        std::snprintf(text, sizeof text,
                      "<line x1='%d' y1='%.1f' x2='%d' y2='%.1f' stroke='#ddd'/><text x='%d' y='%.1f' font-size='11' "
                      "text-anchor='end'>%g</text>\n",
                      left, y, left + plotWidth, y, left - 4, y + 4, v);
        svg += text;
    }
    for (int khz = 0; khz <= 22; khz += 2) {
        const double x = left + khz * 1000.0 / (rate / 2) * plotWidth;
        std::snprintf(text, sizeof text, "<text x='%.1f' y='%d' font-size='11' text-anchor='middle'>%d kHz</text>\n", x,
                      top + plotHeight + 16, khz);
        svg += text;
    }
    // The loop index is the dither type handed to the quantiser and also picks the label and
    // colour, so both arrays must stay in the order of the types.
    for (int d = 0; d < 3; ++d) {
        const std::vector<double> power = spectrumOf(errorWith(signal, d));
        std::string path;
        // Bin 0, the constant part of the error, is left out; bin 2048 ends the curve at the right
        // edge, x = 860.
        for (int k = 1; k <= window / 2; ++k) {
            const double x = left + static_cast<double>(k) / (window / 2) * plotWidth;
            // Levels outside the axis are drawn on its border instead of leaving the plot.
            const double y = top + (high - std::clamp(power[k], low, high)) / (high - low) * plotHeight;
            std::snprintf(text, sizeof text, "%s%.1f %.1f ", k == 1 ? "M" : "L", x, y);
            path += text;
        }
        svg += "<path fill='none' stroke='" + std::string(colours[d]) + "' stroke-width='1' d='" + path + "'/>\n";
        std::snprintf(text, sizeof text, "<text x='%d' y='%d' font-size='12' fill='%s'>%s</text>\n", left + 560,
                      top + 20 + 16 * d, colours[d], names[d]);
        svg += text;
    }
    svg += "</svg>\n";
    FILE* file = std::fopen(argv[1], "wb");
    if (!file || std::fwrite(svg.data(), 1, svg.size(), file) != svg.size() || std::fclose(file) != 0) return 1;
    return 0;
}
