// FFTW wisdom for the program's transforms (the filter synthesis and the FIR
// stage's frequency-domain path), written by tools/makeFftwWisdom.cpp
// (cmake --build build --target fftw-wisdom).
#pragma once

extern const char fftwWisdom[];
