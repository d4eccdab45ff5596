// FFTW wisdom for the frequency-domain path's transforms, written by
// tools/makeFftwWisdom.cpp (cmake --build build --target fftw-wisdom).
#pragma once

extern const char fftwWisdom[];
