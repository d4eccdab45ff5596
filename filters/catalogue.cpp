#include <cstring>

#include "filters/filters.h"
#include "filters/records.h"

// Records in the order the user selects them with /fX.
const FilterCatalogue filterCatalogue = {
    3,
    3,
    {{sharpRecord, sharpRecordSize}, {lightRecord, lightRecordSize}, {mediumRecord, mediumRecordSize}},
};

void copyFilterName(const FilterRecord& record, char name[33]) {
    std::memcpy(name, record.bytes + 4, 32);
    name[32] = '\0';
}
