// The response measurement's entry that only tests call (filters/response.cpp):
// the exact sum the scans are checked against.
#pragma once

// The amplitude of a linear-phase filter with its delay removed: a real number
// whose sign is kept (a stopband lobe may be negative).
// Exact cosine sum over the taps about the centre tap (tapCount odd).
double amplitudeAt(const double* taps, int tapCount, double frequency, double rate);
