// An object's seeded bytes are the same whichever span they are filled in: word-wise in the middle of a span,
// byte-wise at its edges.
#include "simcam/SeededBytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

TEST(SeededBytes, AnySpanHoldsTheBytesOfItsOffsets) {
    constexpr uint64_t Seed = 0x80000029;
    for (const uint64_t offset :
         {uint64_t{0}, uint64_t{1}, uint64_t{7}, uint64_t{8}, uint64_t{13}, uint64_t{1} << 33}) {
        for (const size_t length : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{23}, size_t{4096}}) {
            SCOPED_TRACE(::testing::Message() << offset << "+" << length);
            std::vector<uint8_t> filled(length);
            simcam::fillSeeded(Seed, offset, filled);
            std::vector<uint8_t> expected(length);
            for (size_t i = 0; i < length; ++i) expected[i] = simcam::seededByte(Seed, offset + i);
            EXPECT_EQ(filled, expected);
        }
    }
}

} // namespace
