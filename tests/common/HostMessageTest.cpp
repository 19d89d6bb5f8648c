/*
 * Checks the byte form of a host message, an id followed by a name and a payload, in both
 * directions. Fixed hex bodies pin the exact bytes, while seeded random trees check that writing,
 * reading and writing again gives the same bytes. The other tests cover input the reader refuses
 * or tolerates and a write that fails midway. Two helpers serve several tests: one encodes a
 * message into a fresh buffer, the other builds a nested device table.
 */
#include "HostMessage.h"
#include "DoDozORTable.h"
#include "support/HexBytes.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// Starts from an empty buffer, so the result holds this one message and can be compared whole. A
// null payload is allowed.
std::vector<std::byte> encode(std::int32_t id, const char* name, const DoDozOR* payload) {
    std::vector<std::byte> bytes;
    HostMessage::write(bytes, id, DoDozORString(name), payload);
    return bytes;
}

// Nests three levels: "devices" leads to a table keyed by the number 1, whose value is the
// device's own table. Without a device the "devices" entry is still there and holds an empty
// table.
std::unique_ptr<DoDozORTable> devicesReply(bool withDevice) {
    auto devices = std::make_unique<DoDozORTable>();
    if (withDevice) {
        auto device = std::make_unique<DoDozORTable>();
        device->Set("device_id", std::make_unique<DoDozORString>("1"));
        device->Set("name", std::make_unique<DoDozORString>("C"));
        devices->Set(std::make_unique<DoDozORNumber>(1), std::move(device));
    }
    auto payload = std::make_unique<DoDozORTable>();
    payload->Set("devices", std::move(devices));
    return payload;
}

// The payload is a factory because a unique_ptr cannot be copied out of a const array; each call
// builds a fresh tree.
struct GoldenCase {
    const char* name;
    std::int32_t id;
    const char* messageName;
    std::function<std::unique_ptr<DoDozOR>()> payload; // null: no payload
    // Compared as text with what hexFromBytes returns, so case and spacing count. Continuation
    // literals therefore begin with a space.
    const char* hex;
};

const GoldenCase kGolden[] = {
    {"listDevices request", 7, "listDevices", nullptr,
     "07 00 00 00 03 00 00 00 0c 00 00 00 6c 69 73 74 44 65 76 69 63 65 73 00 01 00 00 00"},
    {"ok without payload", 7, "ok", nullptr, "07 00 00 00 03 00 00 00 03 00 00 00 6f 6b 00 01 00 00 00"},
    {"ok with no device", 7, "ok", [] { return devicesReply(false); },
     "07 00 00 00 03 00 00 00 03 00 00 00 6f 6b 00"
     " 05 00 00 00 01 00 00 00 03 00 00 00 08 00 00 00 64 65 76 69 63 65 73 00 05 00 00 00 00 00 00 00"},
    {"ok with one device", 7, "ok", [] { return devicesReply(true); },
     "07 00 00 00 03 00 00 00 03 00 00 00 6f 6b 00"
     " 05 00 00 00 01 00 00 00 03 00 00 00 08 00 00 00 64 65 76 69 63 65 73 00"
     " 05 00 00 00 01 00 00 00 02 00 00 00 00 00 00 00 00 00 f0 3f"
     " 05 00 00 00 02 00 00 00"
     " 03 00 00 00 0a 00 00 00 64 65 76 69 63 65 5f 69 64 00 03 00 00 00 02 00 00 00 31 00"
     " 03 00 00 00 05 00 00 00 6e 61 6d 65 00 03 00 00 00 02 00 00 00 43 00"},
    {"own message with id 0", 0, "deviceRemoved", [] { return std::make_unique<DoDozORTable>(); },
     "00 00 00 00 03 00 00 00 0e 00 00 00 64 65 76 69 63 65 52 65 6d 6f 76 65 64 00 05 00 00 00 00 00 00 00"},
};

TEST(HostMessageTest, WritesAndReadsTheGoldenBodies) {
    for (const auto& c : kGolden) {
        SCOPED_TRACE(c.name);
        const auto payload = c.payload ? c.payload() : nullptr;
        const auto bytes = encode(c.id, c.messageName, payload.get());
        EXPECT_EQ(hexFromBytes(bytes), c.hex);

        const auto golden = bytesFromHex(c.hex);
        HostByteReader reader(golden);
        const auto message = HostMessage::read(reader);
        EXPECT_EQ(reader.remaining(), 0u);
        EXPECT_EQ(message.id, c.id);
        EXPECT_EQ(message.nameText(), c.messageName);
        // A message written without a payload reads back with a Nil object, not a null pointer,
        // which is why the payload is dereferenced unchecked.
        EXPECT_EQ(message.payload->tag(), payload ? DoDozORTag::Table : DoDozORTag::Nil);
        // Also shows that a Nil object and a null payload encode to the same bytes.
        EXPECT_EQ(encode(message.id, c.messageName, message.payload.get()), golden);
    }
}

// A readable element of the wrong kind in the name's place is tolerated, unlike the unknown kinds
// in the next test, which throw.
TEST(HostMessageTest, NameOfAnotherKindReadsAsTheEmptyName) {
    const auto bytes = bytesFromHex("05 00 00 00 02 00 00 00 00 00 00 00 00 00 f0 3f 01 00 00 00");
    HostByteReader reader(bytes);
    const auto message = HostMessage::read(reader);
    EXPECT_EQ(message.id, 5);
    EXPECT_EQ(message.nameText(), "");
}

TEST(HostMessageTest, DropsBodiesWithAnUnknownOrMissingElement) {
    // The first body ends after the id, the second has an unknown kind where the name belongs, and
    // the third has a good name but an unknown kind as payload.
    for (const char* hex : {"07 00 00 00", "07 00 00 00 09 00 00 00 01 00 00 00",
                            "07 00 00 00 03 00 00 00 03 00 00 00 6f 6b 00 09 00 00 00"}) {
        SCOPED_TRACE(hex);
        const auto bytes = bytesFromHex(hex);
        HostByteReader reader(bytes);
        EXPECT_THROW(HostMessage::read(reader), HostStreamError);
    }
}

// Builds well-formed trees; keys are nil, numbers and strings, whose order does not depend on
// where elements lie in memory, so that a tree's encoding is a function of its content.
class RandomTrees {
public:
    explicit RandomTrees(unsigned seed) : _random(seed) {}

    std::unique_ptr<DoDozOR> value(int depth) {
        // Tables are case 4, which can only be drawn below depth 4. The root is depth 0, so values
        // at depth 4 are leaves and the recursion ends.
        switch (_pick(depth < 4 ? 5 : 4)) {
        case 0: return std::make_unique<DoDozORNil>();
        case 1: return number();
        case 2: return string();
        case 3: {
            std::vector<unsigned char> bytes(_pick(40));
            for (auto& b : bytes) {
                // Data may hold zero bytes, unlike the strings below, and may be empty.
                b = static_cast<unsigned char>(_pick(256));
            }
            return std::make_unique<DoDozORData>(bytes.data(), static_cast<int>(bytes.size()));
        }
        default: {
            auto table = std::make_unique<DoDozORTable>();
            for (int i = _pick(8); i > 0; --i) {
                // The order in which the two arguments draw from the generator is unspecified, so
                // one seed can give different trees under different compilers. The tests compare
                // only within one run.
                table->Set(key(), value(depth + 1));
            }
            return table;
        }
        }
    }

private:
    // Returns 0 to n - 1, so n must be at least 1.
    int _pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(_random); }

    std::unique_ptr<DoDozOR> key() {
        switch (_pick(3)) {
        case 0: return std::make_unique<DoDozORNil>();
        case 1: return number();
        default: return string();
        }
    }

    std::unique_ptr<DoDozOR> number() {
        static constexpr double kSpecial[] = {0.0, -0.0, std::numeric_limits<double>::infinity(),
                                              std::numeric_limits<double>::quiet_NaN(),
                                              std::numeric_limits<double>::denorm_min()};
        // About one number in four is special. These also serve as keys, so NaN and both zeros
        // must keep a stable place in a table's order.
        if (_pick(4) == 0) {
            return std::make_unique<DoDozORNumber>(kSpecial[_pick(5)]);
        }
        return std::make_unique<DoDozORNumber>(std::uniform_real_distribution<double>(-1e6, 1e6)(_random));
    }

    std::unique_ptr<DoDozOR> string() {
        std::string text(_pick(12), 'a');
        for (auto& c : text) {
            c = static_cast<char>(1 + _pick(255)); // any byte but NUL
        }
        return std::make_unique<DoDozORString>(text);
    }

    std::mt19937 _random;
};

TEST(HostMessageTest, RandomMessagesSurviveARoundTrip) {
    RandomTrees trees(20240611);
    for (int i = 0; i < 300; ++i) {
        const auto payload = trees.value(0);
        std::vector<std::byte> bytes;
        HostMessage::write(bytes, i, DoDozORString("message"), payload.get());

        HostByteReader reader(bytes);
        const auto message = HostMessage::read(reader);
        ASSERT_EQ(reader.remaining(), 0u) << i;
        EXPECT_EQ(message.id, i);
        EXPECT_EQ(message.payload->dumpToString(), payload->dumpToString());
        std::vector<std::byte> again;
        // Uses the name as read, so a name altered by reading would show in the bytes too.
        HostMessage::write(again, message.id, *message.name, message.payload.get());
        ASSERT_EQ(again, bytes) << i;

        std::vector<std::byte> ofCopy;
        // The temporary copy lives until the end of the full expression, so its raw pointer stays
        // valid throughout the write.
        HostMessage::write(ofCopy, i, DoDozORString("message"), payload->copy().get());
        ASSERT_EQ(ofCopy, bytes) << i;
    }
}

TEST(HostMessageTest, EveryTruncationOfAFrameIsRefused) {
    auto payload = devicesReply(true);
    // The length is passed explicitly because the data begins with a zero byte.
    payload->Set("thumb", std::make_unique<DoDozORData>("\x00\x01\x02", 3));
    payload->Set(std::make_unique<DoDozORNumber>(-2), std::make_unique<DoDozORNil>());
    const auto frame = encode(42, "objectWasAdded", payload.get());

    // Covers every proper prefix, the empty one included; the whole frame is read after the loop
    // to prove that only the cut caused the refusals.
    for (std::size_t size = 0; size < frame.size(); ++size) {
        HostByteReader reader(std::span<const std::byte>(frame).first(size));
        EXPECT_THROW(HostMessage::read(reader), HostStreamError) << size;
    }
    HostByteReader reader(frame);
    EXPECT_EQ(HostMessage::read(reader).payload->dumpToString(), payload->dumpToString());
}

TEST(HostMessageTest, AFailedWriteLeavesTheBufferAsItWas) {
    // A count of 2^31 cannot be written: the writer refuses it instead of wrapping it.
    std::vector<std::byte> bytes = bytesFromHex("aa bb");
    // Carries the String tag but throws from its body after writing an integer, so the failure
    // comes once output has begun.
    struct HugeName : DoDozOR {
        HugeName() : DoDozOR(DoDozORTag::String) {}
        std::unique_ptr<DoDozOR> copy() const override { return nullptr; }
        std::string dumpToString() const override { return {}; }
        bool _sameKindLess(const DoDozOR&) const override { return false; }
        void _writeBody(HostByteWriter& stream) const override {
            stream.writeInt32(1);
            throw std::length_error("too large");
        }
    };
    EXPECT_THROW(HostMessage::write(bytes, 1, HugeName(), nullptr), std::length_error);
    // The two earlier bytes must survive and nothing of the broken message may follow them.
    EXPECT_EQ(hexFromBytes(bytes), "aa bb");
}

} // namespace
