/*
 * Holds the table of embedded filter records and finds an entry in it from a character and a
 * spacing.
 */
#include <cstring>

#include "filters/filters.h"
#include "filters/records.h"

// Records in the order the user selects them with /fX.
const FilterCatalogue filterCatalogue = {
    3,
    6,
    {{sharpRecord, sharpRecordSize},
     {lightRecord, lightRecordSize},
     {mediumRecord, mediumRecordSize},
     {sharpCrossRecord, sharpCrossRecordSize},
     {lightCrossRecord, lightCrossRecordSize},
     {mediumCrossRecord, mediumCrossRecordSize}},
};

int recordIndexFor(int character, int spacing) {
    if (character < 0 || character >= filterCatalogue.filterCount) return noRecord;
    // With three characters, character 1 gives index 1 at spacing 320 and 3 + 1 = 4 at 147.
    const int index = spacing == 320 ? character : spacing == 147 ? filterCatalogue.filterCount + character : noRecord;
    return index >= 0 && index < filterCatalogue.recordCount ? index : noRecord;
}

// The name follows the 4 magic bytes; the 33rd byte terminates a full 32-character name.
void copyFilterName(const FilterRecord& record, char name[33]) {
    std::memcpy(name, record.bytes + 4, 32);
    name[32] = '\0';
}
