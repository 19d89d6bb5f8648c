/*
 * Checks how a byte stream from the host is cut into messages when frames are whole, split,
 * malformed, negative in length or too large. Frames come from the Python helper or from
 * FrameWriter and go by hand into an accumulator that has no file handle. Its notifications run
 * the rig's observer, which takes the announced message and adds a line to a journal. The tests
 * compare that journal, and often the count of bytes still buffered, with what the stream should
 * give.
 */
#include "AgRCMessageAccumulator.h"
#include "DoDozORTable.h"
#include "FrameWriter.h"
#include "support/HostFrames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kavro_test::pythonFrames;
using kavro_test::ScopedMainLog;

// An accumulator fed by hand; every notification is journalled, and each "messageIsAvailable"
// takes the message it announces, so that one notification per message is checked too.
struct AccumulatorRig {
    AccumulatorRig() {
        // No name is given, so the observer hears this accumulator's notifications whatever they
        // are called, readHandleIsFinished included. The callback holds the address of the rig, so
        // a rig must not be copied or moved.
        observer = NSNotificationCenter::defaultCenter().addObserver(
            std::nullopt, &accumulator, [this](const NSNotification& notification) {
                events.push_back(notification.name);
                if (notification.name == AgRCMessageAccumulator::kMessageIsAvailable) {
                    if (auto message = accumulator.getNextMessage()) {
                        // The journal line gains the id and name, as in "messageIsAvailable 5
                        // listDevices". Both are read before the message is moved into taken.
                        events.back().append(" ").append(std::to_string(message->id));
                        events.back().append(" ").append(message->nameText());
                        taken.push_back(std::move(message));
                    }
                }
            });
    }
    // The default center outlives the rig, so an observer left registered could be called with a
    // dead rig.
    ~AccumulatorRig() { NSNotificationCenter::defaultCenter().removeObserver(observer); }

    // Hands the bytes over in pieces of chunk bytes, the last one shorter if need be: 23 bytes in
    // chunks of 10 go as 10, 10 and 3. chunk must be above zero, or the loop never moves on.
    void feed(std::span<const std::byte> bytes, std::size_t chunk) {
        for (std::size_t at = 0; at < bytes.size(); at += chunk) {
            accumulator.formMessagesWithData(bytes.subspan(at, std::min(chunk, bytes.size() - at)));
        }
    }

    AgRCMessageAccumulator accumulator{nullptr};
    NSNotificationCenter::ObserverId observer;
    std::vector<std::string> events;
    std::vector<std::unique_ptr<CRCMessage>> taken;
};

const std::string kThreeFrames = R"([
  {"id": 5, "name": "listDevices", "data": {"table": [[1, "one"], ["device_id", {"data": "00ff10"}]]}},
  {"id": 0, "name": "doCapture", "data": null},
  {"id": -3, "name": "getCameraSettings", "data": {"table": [["nested", {"table": [[2.5, null]]}]]}}
])";

TEST(AgRCMessageAccumulatorTest, TheExampleFrameReadsAndWritesAsTheHostsEncoderMakesIt) {
    const auto example = pythonFrames(R"([{"id": 7, "name": "ok", "data": null}])");
    // The length counts what follows its own four bytes, so these 23 bytes carry the length 19
    // checked below: id 4, name 11 and nil data 4.
    ASSERT_EQ(example.size(), 23u);
    EXPECT_EQ(FrameWriter::frameOf(DoDozORString("ok"), 7, nullptr), example);

    AccumulatorRig rig;
    rig.feed(example, example.size());
    ASSERT_EQ(rig.taken.size(), 1u);
    EXPECT_EQ(rig.taken[0]->id, 7);
    EXPECT_EQ(rig.taken[0]->nameText(), "ok");
    EXPECT_EQ(rig.taken[0]->length, 19);
    ASSERT_NE(rig.taken[0]->data, nullptr);
    EXPECT_EQ(rig.taken[0]->data->tag(), DoDozORTag::Nil);
}

TEST(AgRCMessageAccumulatorTest, FramesSplitAtAnyByteAreQueuedOnceInOrderEachWithItsNotification) {
    const auto frames = pythonFrames(kThreeFrames);
    const std::vector<std::string> expected = {"messageIsAvailable 5 listDevices", "messageIsAvailable 0 doCapture",
                                               "messageIsAvailable -3 getCameraSettings"};
    // Both ends are included: at 0 the first read is empty, and at frames.size() the second is.
    for (std::size_t split = 0; split <= frames.size(); ++split) {
        AccumulatorRig rig;
        rig.accumulator.formMessagesWithData(std::span(frames).first(split));
        rig.accumulator.formMessagesWithData(std::span(frames).subspan(split));
        ASSERT_EQ(rig.events, expected) << "split at " << split;
        EXPECT_EQ(rig.accumulator.bufferedByteCount(), 0u);
        // Whole messages: written again, they are the host's bytes.
        std::vector<std::byte> again;
        for (const auto& message : rig.taken) {
            const auto frame = FrameWriter::frameOf(*message->name, message->id, message->data.get());
            again.insert(again.end(), frame.begin(), frame.end());
        }
        ASSERT_EQ(again, frames) << "split at " << split;
    }
    // Reads of one byte also spread a length field over four calls, which no single split does.
    AccumulatorRig byteByByte;
    byteByByte.feed(frames, 1);
    EXPECT_EQ(byteByByte.events, expected);
}

TEST(AgRCMessageAccumulatorTest, TheLengthDecidesWhereAFrameEndsAndBadBodiesAreDropped) {
    // Each frame is followed by a good one; seeing "next" announced shows that the reader moved on
    // by the frame's length, whatever the body held. The padded frame is still announced, and a
    // name that is a number gives an empty name text, hence the space at the end of its expected
    // line.
    const struct {
        const char* what;
        std::string frame; // one frame (JSON object), followed in the stream by {"id": 9, "name": "next"}
        std::vector<std::string> events;
    } cases[] = {
        {"length larger than the elements",
         R"({"id": 1, "name": "padded", "data": null, "trailing": 6})",
         {"messageIsAvailable 1 padded", "messageIsAvailable 9 next"}},
        {"elements overrunning the length",
         R"({"id": 1, "name": "overrun", "data": {"table": [["k", "v"]]}, "length": 26, "cut": 26})",
         {"messageIsAvailable 9 next"}},
        {"a name of kind 9", R"({"id": 1, "name": {"kind": 9}, "data": null})", {"messageIsAvailable 9 next"}},
        {"a data element of kind 0", R"({"id": 1, "name": "x", "data": {"kind": 0}})", {"messageIsAvailable 9 next"}},
        {"an id and nothing else", R"({"raw": "04000000 01000000"})", {"messageIsAvailable 9 next"}},
        {"a length of 2", R"({"raw": "02000000 aaaa"})", {"messageIsAvailable 9 next"}},
        {"a length of 0", R"({"raw": "00000000"})", {"messageIsAvailable 9 next"}},
        {"a number as the name",
         R"({"id": 1, "name": 4, "data": null})",
         {"messageIsAvailable 1 ", "messageIsAvailable 9 next"}},
        {"a string count beyond the frame",
         R"({"raw": "0c000000 01000000 03000000 ffffff7f"})",
         {"messageIsAvailable 9 next"}},
    };
    std::vector<std::string> jsons;
    for (const auto& c : cases) {
        jsons.push_back("[" + c.frame + R"(, {"id": 9, "name": "next"}])");
    }
    const auto streams = kavro_test::pythonFrameSets(jsons);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const auto& bytes = streams[i];
        ScopedMainLog log;
        // Chunks of three bytes do not line up with the four-byte fields, so these reach the
        // accumulator in parts.
        for (const std::size_t chunk : {bytes.size(), std::size_t(3)}) {
            AccumulatorRig rig;
            rig.feed(bytes, chunk);
            EXPECT_EQ(rig.events, c.events) << c.what << ", in reads of " << chunk;
            EXPECT_EQ(rig.accumulator.bufferedByteCount(), 0u) << c.what;
        }
        // A single expected event means that the frame itself was dropped, and a drop must leave a
        // warning. The log spans both chunk sizes, so one matching line from either is enough.
        if (c.events.size() == 1) {
            bool warned = false;
            for (const auto& line : log.lines()) {
                warned = warned || line.starts_with("warning AgRCMessageAccumulator: dropping a frame of length");
            }
            EXPECT_TRUE(warned) << c.what;
        }
    }
}

TEST(AgRCMessageAccumulatorTest, AFrameCutAnywhereWaitsForItsLastByte) {
    const auto frame = pythonFrames(R"([{"id": 3, "name": "getDeviceInfo", "data": {"table": [["a", 1]]}}])");
    // The cut stops one short of the whole frame. Until the last byte is there the buffer holds
    // all the bytes given, the length field among them.
    for (std::size_t cut = 0; cut < frame.size(); ++cut) {
        AccumulatorRig rig;
        rig.accumulator.formMessagesWithData(std::span(frame).first(cut));
        EXPECT_TRUE(rig.events.empty()) << "cut at " << cut;
        EXPECT_EQ(rig.accumulator.bufferedByteCount(), cut);
    }
}

TEST(AgRCMessageAccumulatorTest, ANegativeLengthEndsTheInput) {
    ScopedMainLog log;
    AccumulatorRig rig;
    // The raw word is the length -2 that the log line names. "later" comes in the same read and
    // "after" in the next; neither is announced, as a length below zero gives no place where
    // another frame could start.
    const auto streams =
        kavro_test::pythonFrameSets({R"([{"id": 1, "name": "first"}, {"raw": "feffffff"}, {"id": 2, "name": "later"}])",
                                     R"([{"id": 3, "name": "after"}])"});
    rig.feed(streams[0], streams[0].size());
    rig.feed(streams[1], 100);
    EXPECT_EQ(rig.events, (std::vector<std::string>{"messageIsAvailable 1 first", "readHandleIsFinished"}));
    EXPECT_EQ(rig.accumulator.bufferedByteCount(), 0u);
    EXPECT_EQ(log.count("error AgRCMessageAccumulator: frame length -2 is negative; no more requests are read"), 1u);
}

TEST(AgRCMessageAccumulatorTest, AFrameAboveTheLimitIsSkippedAsItStreams) {
    ScopedMainLog log;
    AccumulatorRig rig;
    // Must equal the length in the JSON below. There "cut": 0 leaves the length field alone in the
    // stream, so the body is made up here in chunks and not by the helper.
    constexpr std::int32_t kHuge = 100 * 1024 * 1024;
    const auto streams = kavro_test::pythonFrameSets(
        {R"([{"id": 0, "name": "", "length": 104857600, "cut": 0}])", R"([{"id": 8, "name": "next"}])"});
    const auto& header = streams[0];
    ASSERT_EQ(header.size(), 4u);
    const auto& next = streams[1];
    std::vector<std::byte> chunk(4096, std::byte{0x55});
    std::size_t left = kHuge;
    std::size_t largestBuffer = 0;
    rig.accumulator.formMessagesWithData(header);
    while (left > 0) {
        const std::size_t n = std::min(left, chunk.size());
        if (n < chunk.size()) {
            // The last read of the big frame carries the next frame's first bytes.
            std::vector<std::byte> last(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
            last.insert(last.end(), next.begin(), next.begin() + 5);
            rig.accumulator.formMessagesWithData(last);
        } else {
            rig.accumulator.formMessagesWithData(chunk);
        }
        largestBuffer = std::max(largestBuffer, rig.accumulator.bufferedByteCount());
        left -= n;
    }
    // 100 MiB is exactly 25,600 chunks of 4096 bytes, so the skipped frame ends with a read, and
    // the first five bytes of the next frame come in a read of their own.
    if (kHuge % chunk.size() == 0) {
        rig.accumulator.formMessagesWithData(std::span(next).first(5));
    }
    rig.accumulator.formMessagesWithData(std::span(next).subspan(5));
    EXPECT_LE(largestBuffer, 5u) << "nothing of the skipped frame is buffered";
    EXPECT_EQ(rig.events, std::vector<std::string>{"messageIsAvailable 8 next"});
    EXPECT_EQ(log.count("warning AgRCMessageAccumulator: skipping a frame of length 104857600 above the limit of "
                        "2097152 bytes"),
              1u);
}

TEST(AgRCMessageAccumulatorTest, AFrameAtTheLimitIsRead) {
    auto table = std::make_unique<DoDozORTable>();
    // name "big" (12 bytes) + table header (8) + key "d" (10) + data header (8) + id (4) = 42
    std::vector<std::byte> payload(AgRCMessageAccumulator::kMaxFrameLength - 42, std::byte{1});
    table->Set("d", std::make_unique<DoDozORData>(payload.data(), static_cast<int>(payload.size())));
    const auto frame = FrameWriter::frameOf(DoDozORString("big"), 4, table.get());
    // The limit applies to the length value, which leaves out its own four bytes, so the largest
    // frame that is read takes 2,097,156 bytes. The payload is the limit less 42, or 2,097,110
    // bytes.
    ASSERT_EQ(frame.size(), 4u + AgRCMessageAccumulator::kMaxFrameLength);
    AccumulatorRig rig;
    rig.feed(frame, 4096);
    EXPECT_EQ(rig.events, std::vector<std::string>{"messageIsAvailable 4 big"});
}

} // namespace
