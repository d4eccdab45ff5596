// Compiled, never linked, by the tests of the command line's boundary, with
// the command line's include path: the public header and the sound layer's
// headers are found, the header named by QUILLON_HIDDEN is not.
#include "quillon/quillon.h"
#include "wav/soundInput.h"
#include "wav/soundOutput.h"
#include QUILLON_HIDDEN
