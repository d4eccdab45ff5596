// Placeholder until the WAV layer lands.
#include "wav/wav.h"
// Answers the WAV calls with fixed results, touching no stream, buffer or output argument; only
// the layout key is computed from its input.
uint32_t ditherSeed = 42;
int32_t ditherPrev = 69;
// 16-bit stereo PCM, with tag 1 and block align 4, gives 16 + 400 + 1000 = 1416.
int32_t typeCode(const WavFormat& f) { return f.bitsPerSample + 100 * f.blockAlign + 1000 * f.formatTag; }
int wavOpen(FILE*, WavFormat*, uint32_t*) { return -2; }
int wavCreate(FILE*, WavFormat*, uint32_t, uint32_t, uint32_t, uint32_t) { return -5; }
int wavCheckLayout(const WavFormat&) { return -1; }
int wavReadBlock(FILE*, const WavFormat&, void*, double* const[2], int32_t, int32_t*) { return 0; }
int wavWriteBlock(FILE*, const WavFormat&, const double* const[2], void*, int32_t, int32_t) { return -7; }
void resetClipReport() {}
ClipReport clipReport() { return {0, 0.0}; }
