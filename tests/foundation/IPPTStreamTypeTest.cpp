#include "foundation/IPPTStreamType.h"

#include <gtest/gtest.h>

using namespace libkavro;

// The colour mode and the live view both decide by these: the recording and the video live-view streams count as
// video, the photo stream as a live-view stream only, anything else as neither.
TEST(IPPTStreamType, CountsAsVideo) {
    struct Case {
        uint32_t value;
        bool liveView;
        bool video;
    };
    for (const auto& c : {Case{0x10001, true, true}, Case{0x20001, true, false}, Case{0x30001, true, true},
                          Case{0, false, false}, Case{0x20002, false, false}}) {
        EXPECT_EQ(isLiveViewStream(c.value), c.liveView) << std::hex << c.value;
        EXPECT_EQ(isVideoStream(c.value), c.video) << std::hex << c.value;
    }
}
