// Placeholder until the FIR stage lands.
#include "engine/firMr.h"
// Init and both filter calls return -1 without writing samples; init also nulls a given state
// pointer, and free does nothing.
int firMrInit(FirMrState** state, const double*, int, int, int, int, int, const double*) { if (state) *state = nullptr; return -1; }
int firMrFilter(const double*, double*, int, FirMrState*) { return -1; }
void firMrFree(FirMrState*) {}
int firMrFilterChannels(const double* const[], double* const[], int, FirMrState* const[], int, int) { return -1; }
