// Placeholder until the tap synthesis lands.
#include "filters/filters.h"
FilterState filterState;
int loadFilter(int32_t) { return -4; }
int buildFilter(const FilterRecord&, FilterState*) { return -4; }
