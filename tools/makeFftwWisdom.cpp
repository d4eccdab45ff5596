// Rewrites dsp/fftwWisdom.cpp: plans the transforms of the filter synthesis and
// of the FIR stage's frequency-domain path for every built-in filter with FFTW's
// measuring planner (about ten seconds) and stores what FFTW learned, so that
// the program's estimating planner finds the measured plans. Run it on the kind
// of machine the program runs on.
#include <fftw3.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "dsp/dft.h"
#include "engine/firMr.h"
#include "filters/filters.h"

namespace {

// The conversion run's alignment of the output: down-phase M - 320 floor(M / 320)
// for the filter's delay M = halfLength - 1.
int runDownPhase(int halfLength) { return halfLength - 1 - 320 * (halfLength / 320); }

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
    fftwPlanMeasured();
    for (int index = 0; index < filterCatalogue.filterCount; ++index) {
        if (loadFilter(index) != 0) return 1;
        std::printf("\n");
        FirMrState* state = nullptr;
        if (firMrInit(&state, filterState.taps, static_cast<int>(filterState.header.tapCount), 147, 0, 320,
                      runDownPhase(filterState.halfLength), nullptr) != 0)
            return 1;
        firMrFree(state);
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
