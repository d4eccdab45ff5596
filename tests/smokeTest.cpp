/*
 * Checks that the filter catalogue reports a count of exactly three.
 */
#include <gtest/gtest.h>
#include "filters/filters.h"
TEST(Catalogue, HasThreeFilters) { EXPECT_EQ(filterCatalogue.filterCount, 3); }
