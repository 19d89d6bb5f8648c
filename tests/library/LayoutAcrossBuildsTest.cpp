#include "library/builds/Layouts.h"

#include <gtest/gtest.h>

namespace {

// An application built without NDEBUG (a first CMake build) shares every public object with the library built
// with it: both must see one layout, or the first lock taken across the line corrupts what lies beyond it.
TEST(LayoutAcrossBuildsTest, publicTypesHoldingALibraryLockHaveOneLayoutWithAndWithoutNdebug) {
    const auto with = kavro_test::layoutsWithNdebug();
    const auto without = kavro_test::layoutsWithoutNdebug();
    ASSERT_EQ(with.size(), without.size());
    for (size_t i = 0; i < with.size(); ++i) EXPECT_EQ(with[i], without[i]);
}

} // namespace
