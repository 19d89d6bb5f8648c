/*
 * Checks that a focus item derives its four corners from centre and size: x spans 0.5 ± 0.1 and y
 * 0.25 ± 0.05, with the other two corners built from the same coordinates, hence compared exactly.
 */
#include "foundation/Stream.h"

#include <gtest/gtest.h>

using namespace libkavro;

namespace {

TEST(StreamFocusItemTest, CornersSurroundTheCentre) {
    StreamFocusItem item(StreamFocusItemType::FRAME, {0.5f, 0.25f}, {0.2f, 0.1f}, AutoFocusState::FOUND);
    EXPECT_EQ(item.type, StreamFocusItemType::FRAME);
    EXPECT_EQ(item.state, AutoFocusState::FOUND);
    EXPECT_FLOAT_EQ(item.topLeft.x, 0.4f);
    EXPECT_FLOAT_EQ(item.topLeft.y, 0.2f);
    EXPECT_FLOAT_EQ(item.bottomRight.x, 0.6f);
    EXPECT_FLOAT_EQ(item.bottomRight.y, 0.3f);
    EXPECT_EQ(item.topRight, (PointFloat2d{item.bottomRight.x, item.topLeft.y}));
    EXPECT_EQ(item.bottomLeft, (PointFloat2d{item.topLeft.x, item.bottomRight.y}));
}

} // namespace
