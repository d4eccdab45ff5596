// Rewrites dsp/fftwWisdom.cpp: plans the transforms of the filter synthesis with
// FFTW's measuring planner, and those of the FIR stage's frequency-domain path,
// which run hundreds of times a second, with its patient planner, for every
// built-in filter at every input rate (several minutes), and stores what FFTW
// learned, so that the program's estimating planner finds the measured plans.
// Run it on the kind of machine the program runs on, without the cache of
// built taps (QUILLON_CACHE=off), so that the synthesis is planned too.
#include <fftw3.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "dsp/dft.h"
#include "engine/firMr.h"
#include "engine/ratePlan.h"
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
    // Every filter at every input rate, set up as a conversion sets it up.
    for (int index = 0; index < filterCatalogue.filterCount; ++index) {
        fftwPlanMeasured();
        if (loadFilter(index) != 0) return 1;
        std::printf("\n");
        fftwPlanMeasured(true);
        for (uint32_t rate : acceptedRates) {
            const DecimatorDesign* decimator = decimatorDesign(decimationFor(rate));
            RatePlan plan;
            if (makeRatePlan(filterState.header, rate, decimator ? decimator->tapCount : 0, &plan) != 0) return 1;
            FirMrState* state = nullptr;
            if (firMrInitStrided(&state, planTaps(plan, filterState.taps), plan.up, 0, plan.down, plan.downPhase,
                                 nullptr) != 0)
                return 1;
            firMrFree(state);
        }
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
