// Rewrites dsp/fftwWisdom.cpp: plans the transforms of the filter synthesis and
// of the FIR stage's frequency-domain path for every built-in filter at every
// pair of rates with FFTW's measuring planner (about a minute) and stores what
// FFTW learned, so that the program's estimating planner finds the measured
// plans. Run it on the kind of machine the program runs on.
#include <fftw3.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "dsp/dft.h"
#include "dsp/fftwWisdom.h"
#include "dsp/vectors.h"
#include "engine/fir/firMr.h"
#include "engine/fir/ratePlan.h"
#include "filters/filters.h"

namespace {

std::string processorName() {
    std::ifstream info("/proc/cpuinfo");
    std::string line;
    while (std::getline(info, line))
        if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
    return "unknown processor";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s dsp/fftwWisdom.cpp\n", argv[0]);
        return 2;
    }
    // Plans measured before stay as they were: only new transforms are measured.
    fftw_import_wisdom_from_string(fftwWisdom);
    fftwPlanMeasured();
    // Every filter at every pair of rates, set up as a conversion sets it up:
    // each character's record of the pair's spacing, its pre-decimator's delay
    // and (44.1 to 192 kHz) the interpolator after it, whose sums are direct.
    for (int index = 0; index < filterCatalogue.recordCount; ++index) {
        FilterState filterState{};
        if (loadFilter(index, &filterState) != 0) return 1;
        std::printf("\n");
        for (uint32_t rate : acceptedRates)
            for (uint32_t outputRate : outputRates) {
                const int spacing = recordSpacingFor(rate, outputRate);
                if (spacing <= 1 || recordIndexFor(index % filterCatalogue.filterCount, spacing) != index) continue;
                const DecimatorDesign* decimator = decimatorDesign(rate, outputRate);
                RatePlan plan;
                if (makeRatePlan(filterState.header, rate, outputRate, decimator ? decimator->tapCount : 0, &plan) != 0)
                    return 1;
                FirMrState* state = nullptr;
                if (firMrInitStrided(&state, planTaps(plan, filterState.taps), plan.up, 0, plan.down, plan.downPhase,
                                     nullptr) != 0)
                    return 1;
                firMrFree(state);
            }
        freeAligned(filterState.taps);
    }
    char* wisdom = fftw_export_wisdom_to_string();
    if (!wisdom) return 1;
    std::ofstream out(argv[1]);
    out << "// Written by tools/makeFftwWisdom.cpp; do not edit. FFTW " << fftw_version << ",\n"
        << "// plans measured on: " << processorName() << ".\n"
        << "#include \"dsp/fftwWisdom.h\"\n\n"
        << "const char fftwWisdom[] = R\"wisdom(" << wisdom << ")wisdom\";\n";
    fftw_free(wisdom);
    out.close();
    if (!out) {
        std::fprintf(stderr, "could not write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
