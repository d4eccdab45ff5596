// The three embedded filter records, written by tools/designFilters into
// filters/records.cpp.
#pragma once
#include <cstdint>

extern const unsigned char sharpRecord[];
extern const uint32_t sharpRecordSize;
extern const unsigned char lightRecord[];
extern const uint32_t lightRecordSize;
extern const unsigned char mediumRecord[];
extern const uint32_t mediumRecordSize;
