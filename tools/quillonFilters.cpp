// The filter report: builds each built-in filter exactly as a conversion does
// and measures what it does, so that every figure quoted for the filters can
// be checked against the program itself.
//
//   quillon-filters               the figures of all three filters
//   quillon-filters --pairs       every offered pair of rates: how it is done,
//                                 its work per output and each filter's figures
//   quillon-filters X --svg FILE  a plot of record X's magnitude response at its
//                                 own rate (X past the characters: the records
//                                 of 147 taps per sample of a 48 kHz lower rate)
//   quillon-filters X --taps FILE filter X's taps as little-endian float64
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/fir/ratePlan.h"
#include "filters/filters.h"
#include "filters/response.h"

namespace {
// 320 taps per sample at 44.1 kHz, the rate of the three characters' own records. printFigures
// measures at it; printPairs and writePlot take the rate from each record's header, since the
// 147-tap records have another.
constexpr double commonRate = 14112000.0;
// The same density as the design tool's own measurement, so that the figures of both tools can be
// compared.
constexpr int pointsPerBin = 8;

// The filter the tool measures or writes out, built by buildOne.
FilterState filterState{};

// Each call fills the one shared filterState again, so a caller that needs several filters must
// copy the header or take its figures before building the next. Returns loadFilter's result, where
// anything but 0 is a failure.
int buildOne(int index) {
    int result = loadFilter(index, &filterState);
    std::printf("\n");
    if (result != 0) std::fprintf(stderr, "quillon-filters: filter %d did not build (%d)\n", index, result);
    return result;
}

std::string hertz(double f) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f Hz", f);
    return text;
}

// Above an amplitude of 0.1 (-20 dB) four decimals show the small differences near the passband;
// below it one decimal is enough.
std::string level(double amplitude) {
    char text[32];
    std::snprintf(text, sizeof text, amplitude > 0.1 ? "%.4f dB" : "%.1f dB", decibels(amplitude));
    return text;
}

// The pre-decimators of 192, 352.8 and 384 kHz input: flatness up to the top of
// the output band, and rejection wherever a frequency folds into 0 ... 22.05 kHz
// once the rate is decimated (from the decimated rate less 22.05 kHz up).
int printDecimators() {
    std::printf(
        "\n| pre-decimator | taps | Kaiser beta, cut-off | passband deviation up to 21950 Hz "
        "| worst where it would fold into 0-22050 Hz |\n");
    std::printf("|---|---|---|---|---|\n");
    for (const DecimatorDesign& design : decimatorDesigns()) {
        double taps[maxDecimatorTaps];
        // The return value is the number of taps designed; any other count than the table's ends
        // the report instead of measuring a half-filled array.
        if (designDecimator(design, taps) != design.tapCount) return 1;
        // A frequency f just below the decimated rate folds to decimated - f. For 192 kHz
        // decimated by 2, say, everything from 96000 - 22050 = 73950 Hz up is searched, to the
        // input's own half rate.
        const double rate = design.inputRate, decimated = rate / design.factor;
        AmplitudeScan scan;
        if (scanAmplitude(taps, design.tapCount, rate, 64, &scan) != 0) return 1;
        const PeakLevel pass = passbandDeviation(scan, 21950.0);
        const PeakLevel stop = worstBetween(scan, decimated - 22050.0, rate / 2.0);
        std::printf(
            "| %g kHz to %g kHz (by %d) | %d | %.1f, %.0f Hz | %.2e (at %.0f Hz) "
            "| %.1f dB at %.0f Hz (from %.0f Hz) |\n",
            rate / 1000.0, decimated / 1000.0, design.factor, design.tapCount, design.beta, design.cutoff,
            pass.amplitude, pass.frequency, decibels(stop.amplitude), stop.frequency, decimated - 22050.0);
    }
    return 0;
}

// Measures all three characters first and prints afterwards, because the table has one column per
// filter while the filters are built one at a time. The decimator table follows, and its result
// becomes the exit code.
int printFigures() {
    FilterFigures figures[3];
    std::string names[3];
    for (int i = 0; i < filterCatalogue.filterCount; ++i) {
        if (buildOne(i) != 0) return 1;
        // Room for 32 characters and a terminating zero; the Sharp design's name uses all 32.
        char name[33];
        copyFilterName(filterCatalogue.filters[i], name);
        names[i] = name;
        measureFilter(filterState.taps, static_cast<int>(filterState.header.tapCount), commonRate, bandsOf(i),
                      pointsPerBin, &figures[i]);
    }
    std::vector<std::pair<std::string, std::vector<std::string>>> rows;
    // Adds one table row by calling cell for each filter at once. The cells that format into the
    // shared text buffer return a std::string copy, so the next call may overwrite the buffer.
    auto row = [&](const std::string& label, auto cell) {
        std::vector<std::string> cells;
        for (const FilterFigures& f : figures) cells.push_back(cell(f));
        rows.push_back({label, cells});
    };
    char text[96];
    row("taps", [&](const FilterFigures& f) { return std::to_string(f.tapCount); });
    row("gain at 0 Hz", [&](const FilterFigures& f) {
        // 17 significant digits tell any two doubles apart, so a gain that misses 1 by a single
        // rounding step still shows.
        std::snprintf(text, sizeof text, "%.17g", f.dcGain);
        return std::string(text);
    });
    row("passband deviation (up to)", [&](const FilterFigures& f) {
        std::snprintf(text, sizeof text, "%.2e (%.0f Hz)", f.passband.amplitude, f.bands.passbandEdge);
        return std::string(text);
    });
    row("-0.1 dB point", [](const FilterFigures& f) { return hertz(f.point01dB); });
    row("-3 dB point", [](const FilterFigures& f) { return hertz(f.point3dB); });
    row("-6 dB point", [](const FilterFigures& f) { return hertz(f.point6dB); });
    row("at 20 kHz", [](const FilterFigures& f) { return level(f.at20k); });
    row("at 21 kHz", [](const FilterFigures& f) { return level(f.at21k); });
    row("at 22.05 kHz", [](const FilterFigures& f) { return level(f.at22k05); });
    row("at 23 kHz", [](const FilterFigures& f) { return level(f.at23k); });
    row("at 24 kHz", [](const FilterFigures& f) { return level(f.at24k); });
    row("at 30 kHz", [](const FilterFigures& f) { return level(f.at30k); });
    row("worst stopband (from)", [&](const FilterFigures& f) {
        std::snprintf(text, sizeof text, "%.1f dB at %.1f Hz (%.0f Hz)", decibels(f.stopband.amplitude),
                      f.stopband.frequency, f.bands.stopbandEdge);
        return std::string(text);
    });
    row("worst above 100 kHz", [&](const FilterFigures& f) {
        std::snprintf(text, sizeof text, "%.1f dB at %.1f Hz", decibels(f.above100k.amplitude), f.above100k.frequency);
        return std::string(text);
    });
    std::printf("\n| |");
    for (int i = 0; i < 3; ++i) std::printf(" %d: %s |", i, names[i].c_str());
    std::printf("\n|---|---|---|---|\n");
    for (const auto& [label, cells] : rows) {
        std::printf("| %s |", label.c_str());
        for (const std::string& cell : cells) std::printf(" %s |", cell.c_str());
        std::printf("\n");
    }
    return printDecimators();
}

// A record's figures as at a lower rate of 44.1 kHz (its common rate scaled
// so), the way the records of both spacings are designed and compared.
struct RecordFigures {
    FilterRecordHeader header;
    FilterFigures figures;
};

// How a pair is arranged, from its plan: pre-decimator, the L/M resampler on
// the taps that meet its samples, interpolator.
std::string arrangementOf(const RatePlan& plan) {
    // Describes the stages in the order the samples pass them, leaving out a stage whose factor is
    // 1. A plan with only up 147, down 320 and tapStep 1 reads "147/320 on every tap".
    char text[200];
    std::string how;
    if (plan.decimation > 1) {
        std::snprintf(text, sizeof text, "pre-decimator by %d, then ", plan.decimation);
        how += text;
    }
    if (plan.tapStep == 1)
        std::snprintf(text, sizeof text, "%d/%d on every tap", plan.up, plan.down);
    else
        std::snprintf(text, sizeof text, "%d/%d on one tap in %d", plan.up, plan.down, plan.tapStep);
    how += text;
    if (plan.interpolation > 1) {
        std::snprintf(text, sizeof text, ", then an interpolator by %d (%d taps)", plan.interpolation,
                      plan.interpolatorTaps);
        how += text;
    }
    return how;
}

// Builds and measures every record once and keeps headers and figures; after that each pair of
// rates only needs a plan and a lookup, not another long filter build.
int printPairs() {
    // Sized by the catalogue's own array, so that it grows with it; recordCount must not exceed
    // that array's length.
    RecordFigures records[std::size(FilterCatalogue{}.filters)];
    for (int i = 0; i < filterCatalogue.recordCount; ++i) {
        if (buildOne(i) != 0) return 1;
        const FilterRecordHeader& header = filterState.header;
        records[i].header = header;
        // Treats the record as if its lower rate were 44.1 kHz, where the characters' bands are
        // stated. A 147-tap record at 7056000 Hz for 48 kHz is measured at 6482700 Hz, which is
        // 147 * 44100.
        const double rate = static_cast<double>(header.commonRate) * 44100.0 / header.outputRate;
        // The records repeat the characters in the same order for each spacing, so the remainder
        // gives the character: record 4 has the bands of character 1.
        measureFilter(filterState.taps, static_cast<int>(header.tapCount), rate,
                      bandsOf(i % filterCatalogue.filterCount), pointsPerBin, &records[i].figures);
    }
    std::printf("\n| kHz in | kHz out | record | how | /f0: the record's multiply-adds per output, direct |");
    for (int c = 0; c < filterCatalogue.filterCount; ++c)
        std::printf(" /f%d: flat within, to; -3 dB; rejection from |", c);
    std::printf("\n|---|---|---|---|---|");
    for (int c = 0; c < filterCatalogue.filterCount; ++c) std::printf("---|");
    std::printf("\n");
    for (const uint32_t in : acceptedRates) {
        for (const uint32_t out : outputRates) {
            const int spacing = recordSpacingFor(in, out);
            // A spacing of 1 means that no resampling filter is used; the row keeps one blank cell
            // per character so that the table's columns still line up.
            if (spacing == 1) {
                std::printf("| %g | %g | none | the samples as they are | 0 |", in / 1000.0, out / 1000.0);
                for (int c = 0; c < filterCatalogue.filterCount; ++c) std::printf(" |");
                std::printf("\n");
                continue;
            }
            // The plan and the work column are worked out for character 0 alone; the figures
            // further on are looked up for every character.
            const int sharp = recordIndexFor(0, spacing);
            double decimatorTaps[maxDecimatorTaps];
            RatePlan plan;
            // The index is tested first because a negative one must not reach records[]. Of
            // designDecimator only the returned tap count goes into the plan; the taps it writes
            // are not used here.
            if (sharp < 0 ||
                makeRatePlan(records[sharp].header, in, out, designDecimator(in, decimatorTaps, out), &plan) != 0)
                return 1;
            // The record's taps lie K = spacing apart per sample of the lower rate.
            const double lower = std::min(in, out);
            char name[33];
            copyFilterName(filterCatalogue.filters[sharp], name);
            // Keeps the name up to its first space, the pair of rates such as "96->44.1", which
            // the three characters of a spacing share.
            const std::string record = std::string(name).substr(0, std::string(name).find(' '));
            // Each output meets one tap in plan.up, rounded up: 1494243 taps with up 147 give
            // 10165 multiply-adds.
            std::printf("| %g | %g | %s | %s | %d |", in / 1000.0, out / 1000.0, record.c_str(),
                        arrangementOf(plan).c_str(), (plan.tapCount + plan.up - 1) / plan.up);
            for (int c = 0; c < filterCatalogue.filterCount; ++c) {
                const FilterFigures& f = records[recordIndexFor(c, spacing)].figures;
                // Takes frequencies measured as at 44.1 kHz to the pair's lower rate; at 48 kHz,
                // 22050 Hz becomes 24000 Hz. Levels and deviations do not change with the rate and
                // are printed unscaled.
                const double scale = lower / 44100.0;
                std::printf(" %.1e to %.0f Hz; %.0f Hz; %.1f dB from %.0f Hz |", f.passband.amplitude,
                            f.bands.passbandEdge * scale, f.point3dB * scale, decibels(f.stopband.amplitude),
                            f.bands.stopbandEdge * scale);
            }
            std::printf("\n");
        }
    }
    return 0;
}

// Writes the taps that buildOne left in filterState, so it must run after a successful build.
int writeTaps(const char* path) {
    FILE* file = std::fopen(path, "wb");
    if (!file) {
        std::fprintf(stderr, "quillon-filters: cannot write %s\n", path);
        return 1;
    }
    uint32_t count = filterState.header.tapCount;
    std::vector<unsigned char> bytes(static_cast<size_t>(count) * 8);
    for (uint32_t i = 0; i < count; ++i) {
        uint64_t bits;
        std::memcpy(&bits, &filterState.taps[i], 8);
        // Shifting the bits out from the lowest byte gives little-endian files on any host: 1.0
        // becomes six zero bytes, then F0 and 3F.
        for (int b = 0; b < 8; ++b) bytes[8 * i + b] = static_cast<unsigned char>(bits >> (8 * b));
    }
    bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // fclose stands first so that the file is closed after a short write too; it can also report
    // an error that only appears when buffered data is flushed.
    if (std::fclose(file) != 0 || !written) {
        std::fprintf(stderr, "quillon-filters: cannot write %s\n", path);
        return 1;
    }
    return 0;
}

// One panel of the plot: a frequency range mapped onto width pixels, each
// column showing the smallest and largest value of the scan inside it.
struct Panel {
    // Only a pointer: the text must outlive the panel, as writePlot's title array does.
    const char* title;
    // With logFrequency set, fromHz must be above 0, because the mapping divides by it and takes a
    // logarithm.
    double fromHz, toHz;
    bool logFrequency;
    double bottom, top;  // value range
    bool deviation;      // plot A - 1 instead of dB
};

constexpr int plotWidth = 900, panelHeight = 260, margin = 70;

// A round step (1, 2 or 5 times a power of ten) that cuts a span into 5 to 12 parts.
double niceStep(double span) {
    // The power of ten at or below a fifth of the span, which must be positive. For the 270 dB
    // from -260 to 10 it is 10: steps of 10 and 20 give 27 and 13.5 parts, too many, and 50 gives
    // 5.4 and is taken.
    double power = std::pow(10.0, std::floor(std::log10(span / 5.0)));
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (span / (m * power) <= 12.0) return m * power;
    return 10.0 * power;
}

// Turns a pixel edge, 0 ... plotWidth, into a frequency. On the logarithmic panel from 10 Hz to
// 7.056 MHz the middle, x = 450, is the geometric mean, 8400 Hz.
double columnFrequency(const Panel& p, double x) {
    double t = x / plotWidth;
    return p.logFrequency ? p.fromHz * std::pow(p.toHz / p.fromHz, t) : p.fromHz + t * (p.toHz - p.fromHz);
}

// Returns one panel as SVG text: frame and title, then the grid, then the curve, so that the curve
// is painted over the grid lines. top is the y of the frame's upper edge.
std::string drawPanel(const Panel& p, int top, const AmplitudeScan& scan) {
    std::string svg;
    char text[256];
    // Values outside the range are held at the frame's edge. On a panel from -260 to 10 dB, -125
    // dB lands halfway, 130 pixels below top.
    auto yOf = [&](double v) {
        double t = (std::clamp(v, p.bottom, p.top) - p.bottom) / (p.top - p.bottom);
        return top + panelHeight * (1.0 - t);
    };
    std::snprintf(text, sizeof text,
                  "<rect x='%d' y='%d' width='%d' height='%d' fill='white' stroke='#444'/>\n"
                  "<text x='%d' y='%d' font-size='15'>%s</text>\n",
                  margin, top, plotWidth, panelHeight, margin, top - 8, p.title);
    svg += text;
    // Grid: decades or tenths on the frequency axis, six steps on the value axis.
    std::vector<double> ticks;
    if (p.logFrequency) {
        for (double f = 10.0; f <= p.toHz; f *= 10.0)
            if (f >= p.fromHz) ticks.push_back(f);
    } else {
        // Starts at the first multiple of the step inside the range, so that the labels are round
        // numbers even where the panel begins at an odd frequency.
        for (double f = std::ceil(p.fromHz / niceStep(p.toHz - p.fromHz)) * niceStep(p.toHz - p.fromHz); f <= p.toHz;
             f += niceStep(p.toHz - p.fromHz))
            ticks.push_back(f);
    }
    for (double f : ticks) {
        // The inverse of columnFrequency, so that the grid lines match the curve; the two mappings
        // must be changed together.
        double t = p.logFrequency ? std::log(f / p.fromHz) / std::log(p.toHz / p.fromHz)
                                  : (f - p.fromHz) / (p.toHz - p.fromHz);
        double x = margin + t * plotWidth;
        std::snprintf(text, sizeof text,
                      "<line x1='%.1f' y1='%d' x2='%.1f' y2='%d' stroke='#ddd'/>\n"
                      "<text x='%.1f' y='%d' font-size='11' text-anchor='middle'>%g</text>\n",
                      x, top, x, top + panelHeight, x, top + panelHeight + 14, f);
        svg += text;
    }
    double valueStep = niceStep(p.top - p.bottom);
    // Counted in steps: for -260 ... 10 dB with a step of 50, -5.2 rounds up to -5, so the lines
    // run from -250 to 0.
    const double firstTick = std::ceil(p.bottom / valueStep);
    // The small allowance keeps the top line when rounding puts its product a hair above p.top.
    for (int i = 0; (firstTick + i) * valueStep <= p.top + 1e-9 * valueStep; ++i) {
        // Counting ticks instead of adding steps keeps the zero line at exactly 0.
        double v = (firstTick + i) * valueStep;
        double y = yOf(v);
        std::snprintf(text, sizeof text,
                      "<line x1='%d' y1='%.1f' x2='%d' y2='%.1f' stroke='#ddd'/>\n"
                      "<text x='%d' y='%.1f' font-size='11' text-anchor='end'>%g</text>\n",
                      margin, y, margin + plotWidth, y, margin - 4, y + 4, v);
        svg += text;
    }
    std::string path;
    double last = 0.0;
    // A column can cover many scan points, so it is drawn as a vertical stroke from their largest
    // to their smallest value; taking single points would miss narrow ripples and peaks.
    for (int x = 0; x < plotWidth; ++x) {
        double f1 = columnFrequency(p, x), f2 = columnFrequency(p, x + 1);
        // Rounding the start up and the end down selects just the scan points inside the column.
        // The end is also limited to the last point, since the column at half the rate may reach
        // it or round past it.
        size_t i1 = static_cast<size_t>(std::ceil(f1 / scan.spacing));
        size_t i2 = std::min(scan.amplitude.size() - 1, static_cast<size_t>(std::floor(f2 / scan.spacing)));
        double low = 1e300, high = -1e300;
        auto take = [&](double a) {
            // The floor of -400 dB is far below the -260 dB at which the decibel panels end, so a
            // value raised to it is still drawn on the lower edge.
            double v = p.deviation ? a - 1.0 : std::max(-400.0, decibels(a));
            low = std::min(low, v);
            high = std::max(high, v);
        };
        // A column narrower than the scan's spacing may hold no point at all; near 10 Hz on the
        // logarithmic panel it is only about 0.15 Hz wide. The amplitude at its centre is then
        // used.
        if (i1 > i2)
            take(scanAmplitudeAt(scan, 0.5 * (f1 + f2)));
        else
            for (size_t i = i1; i <= i2; ++i) take(scan.amplitude[i]);
        double px = margin + x + 0.5;
        // Joins the columns into one path: from the previous column's low value to this one's
        // high, then straight down to its low. The first column has no predecessor and starts at
        // its own high.
        std::snprintf(text, sizeof text, "%s%.1f %.2f L%.1f %.2f ", x == 0 ? "M" : "L", px,
                      x == 0 ? yOf(high) : yOf(last), px, yOf(high));
        path += text;
        std::snprintf(text, sizeof text, "L%.1f %.2f ", px, yOf(low));
        path += text;
        last = low;
    }
    svg += "<path fill='none' stroke='#1f5fbf' stroke-width='1' d='" + path + "'/>\n";
    return svg;
}

// Plots the filter now in filterState, so buildOne must have succeeded for the same index; the
// index itself only chooses the bands and the name.
int writePlot(int index, const char* path) {
    const double* taps = filterState.taps;
    const FilterRecordHeader& header = filterState.header;
    int tapCount = static_cast<int>(header.tapCount);
    // A record is a low-pass for its lower rate: the character's bands, set at
    // 44.1 kHz, scale with that rate.
    const double rate = static_cast<double>(header.commonRate), rateScale = header.outputRate / 44100.0;
    AmplitudeScan scan;
    if (scanAmplitude(taps, tapCount, rate, 16, &scan) != 0) return 1;
    FilterBands bands = bandsOf(index % filterCatalogue.filterCount);
    bands.passbandEdge *= rateScale;
    bands.stopbandEdge *= rateScale;
    double passDeviation = passbandDeviation(scan, bands.passbandEdge).amplitude;
    // The next power of ten above 1.2 times the largest deviation, so the ripple never touches the
    // frame: 3e-6 gives 1e-5, while 9e-6 becomes 1.08e-5 and gives 1e-4.
    double scale = std::pow(10.0, std::ceil(std::log10(passDeviation * 1.2)));
    double span = bands.stopbandEdge - bands.passbandEdge;
    char name[33];
    copyFilterName(filterCatalogue.filters[index], name);
    std::string escaped;
    // The Medium designs have quotation marks in their names; each is written as an entity before
    // the name goes into the SVG text.
    for (const char* c = name; *c; ++c) escaped += *c == '"' ? std::string("&quot;") : std::string(1, *c);
    char title[3][160];
    std::snprintf(title[0], sizeof title[0], "%s: magnitude (dB), 10 Hz to %.4g MHz", escaped.c_str(), rate / 2e6);
    std::snprintf(title[1], sizeof title[1], "Passband: amplitude - 1, 0 to %.0f Hz", bands.passbandEdge);
    std::snprintf(title[2], sizeof title[2], "Transition: magnitude (dB), Hz");
    // The transition panel begins a quarter of the transition's width before the passband edge and
    // ends half a width past the stopband edge, so that both corners can be seen.
    Panel panels[3] = {
        {title[0], 10.0, rate / 2.0, true, -260.0, 10.0, false},
        {title[1], 0.0, bands.passbandEdge, false, -scale, scale, true},
        {title[2], bands.passbandEdge - 0.25 * span, bands.stopbandEdge + 0.5 * span, false, -260.0, 10.0, false},
    };
    // Each panel takes its height plus 60 pixels, for the title above it and the tick labels
    // below. The 60 must match the spacing in the drawing loop.
    int height = 3 * (panelHeight + 60) + 20;
    std::string svg;
    char text[200];
    std::snprintf(text, sizeof text,
                  "<svg xmlns='http://www.w3.org/2000/svg' width='%d' height='%d' font-family='sans-serif'>\n"
                  "<rect width='100%%' height='100%%' fill='#f8f8f8'/>\n",
                  plotWidth + margin + 20, height);
    svg += text;
    for (int i = 0; i < 3; ++i) svg += drawPanel(panels[i], 40 + i * (panelHeight + 60), scan);
    svg += "</svg>\n";
    FILE* file = std::fopen(path, "wb");
    if (!file || std::fwrite(svg.data(), 1, svg.size(), file) != svg.size() || std::fclose(file) != 0) {
        std::fprintf(stderr, "quillon-filters: cannot write %s\n", path);
        return 1;
    }
    return 0;
}

int usage() {
    std::fprintf(stderr, "usage: quillon-filters [--pairs | X --svg FILE | X --taps FILE]   (X = 0 ... %d)\n",
                 filterCatalogue.recordCount - 1);
    return 2;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc == 1) return printFigures();
    if (argc == 2 && std::strcmp(argv[1], "--pairs") == 0) return printPairs();
    if (argc != 4) return usage();
    char* end;
    // end shows where the number stopped, so that "1x" is refused instead of being read as 1.
    long index = std::strtol(argv[1], &end, 10);
    // The range is checked while the index is still a long, so the later casts to int cannot
    // change its value.
    if (*end != '\0' || index < 0 || index >= filterCatalogue.recordCount) return usage();
    bool svg = std::strcmp(argv[2], "--svg") == 0, taps = std::strcmp(argv[2], "--taps") == 0;
    // Unknown options are turned away before the build, which can be long for the largest record.
    if (!svg && !taps) return usage();
    // Both outputs read the shared filterState, so the build has to come first and succeed.
    if (buildOne(static_cast<int>(index)) != 0) return 1;
    return svg ? writePlot(static_cast<int>(index), argv[3]) : writeTaps(argv[3]);
}
