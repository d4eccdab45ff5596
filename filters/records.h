// The six embedded filter records, written by tools/designFilters into
// filters/records.cpp: the three characters at 320 and at 147 taps per sample
// of the lower rate.
#pragma once
#include <cstdint>

extern const unsigned char sharpRecord[];
extern const uint32_t sharpRecordSize;
extern const unsigned char lightRecord[];
extern const uint32_t lightRecordSize;
extern const unsigned char mediumRecord[];
extern const uint32_t mediumRecordSize;
extern const unsigned char sharpCrossRecord[];
extern const uint32_t sharpCrossRecordSize;
extern const unsigned char lightCrossRecord[];
extern const uint32_t lightCrossRecordSize;
extern const unsigned char mediumCrossRecord[];
extern const uint32_t mediumCrossRecordSize;
