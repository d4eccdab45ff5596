// Compiled, never linked, by the tests of the library's boundary, with the
// engine's include path: the rooms of the library and the public header are
// found, the header named by QUILLON_HIDDEN is not.
#include "dsp/vectors.h"
#include "engine/fir/firMr.h"
#include "filters/filters.h"
#include "quillon/quillon.h"
#include QUILLON_HIDDEN
