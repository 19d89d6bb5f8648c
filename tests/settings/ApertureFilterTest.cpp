// The apertures a read offers: the camera's list narrowed to the mounted lens and its aperture increment.
#include "connection/IPPTInfoServiceImpl.h"
#include "settings/ApertureSteps.h"
#include "simcam/VendorOperations.h"
#include "support/SettingRig.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace kavro_test {
namespace {

using namespace libkavro;
using enum SettingValue;

struct Lens {
    // 0 leaves this end unknown, so the list then starts at f/1.0.
    int16_t widestRaw;
    int16_t narrowestRaw;
    // 1 selects full, 2 half and 3 third steps; 0 and 4 fall back to half steps.
    uint8_t step;
};

// Lens parameters as the camera reports them: the extrema at 68, the increment at 72.
std::vector<uint8_t> lensParameters(const Lens& lens) {
    std::vector<uint8_t> bytes(LensParametersSize, 0);
    bytes[68] = static_cast<uint8_t>(lens.widestRaw);
    // The low byte goes first, then the high byte. Shifting the unsigned bit pattern avoids
    // shifting a negative number; a raw 640 (0x0280), for example, is stored as 0x80, 0x02.
    bytes[69] = static_cast<uint8_t>(static_cast<uint16_t>(lens.widestRaw) >> 8);
    bytes[70] = static_cast<uint8_t>(lens.narrowestRaw);
    bytes[71] = static_cast<uint8_t>(static_cast<uint16_t>(lens.narrowestRaw) >> 8);
    bytes[72] = lens.step;
    return bytes;
}

// Takes the raw number from the rig's own database, so the lens data matches what the code under
// test looks up. The value must exist there for this model, as the result is dereferenced
// unchecked.
int16_t rawAperture(SettingRig& rig, SettingValue value) {
    return static_cast<int16_t>(
        IPPTSettingUtils::lookupIPPTPropValue(rig.database->dbService, CameraModel::KAVRO_TRODA, value)->propValue);
}

// The offered list expected: AUTO, then the camera's apertures inside [widest, narrowest] of `steps`.
std::vector<SettingValue> expectedList(SettingValue widest, SettingValue narrowest,
                                       const std::unordered_set<SettingValue>& steps) {
    // AUTO is added ahead of the loop because neither the lens range nor the step set applies to
    // it here.
    std::vector<SettingValue> values{APERTURE_AUTO};
    for (const auto value : standardApertures) {
        // The range test relies on the enumerators rising with the f-number.
        if (value >= widest && value <= narrowest && steps.contains(value)) values.push_back(value);
    }
    return values;
}

TEST(ApertureFilter, TheLensNarrowsTheCamerasList) {
    struct Case {
        std::string name;
        std::optional<Lens> lens; // none: no lens data read
        std::vector<SettingValue> expected;
    };
    // Needed just for its database; it is never connected.
    SettingRig probe;
    const int16_t f2 = rawAperture(probe, APERTURE_F_2_0);
    const int16_t f22 = rawAperture(probe, APERTURE_F_22_0);
    const auto& half = ApertureSteps::ipptHalfSteps;
    const std::vector<Case> cases{
        {"no lens data: every aperture in half steps", std::nullopt,
         expectedList(APERTURE_F_1_0, APERTURE_F_32_0, half)},
        {"f/2 to f/22 in third steps", Lens{f2, f22, 3},
         expectedList(APERTURE_F_2_0, APERTURE_F_22_0, ApertureSteps::ipptThirdSteps)},
        {"f/2 to f/22 in full steps", Lens{f2, f22, 1},
         expectedList(APERTURE_F_2_0, APERTURE_F_22_0, ApertureSteps::ipptFullSteps)},
        {"increment 0 counts as half steps", Lens{f2, f22, 0}, expectedList(APERTURE_F_2_0, APERTURE_F_22_0, half)},
        {"increment 4 counts as half steps", Lens{f2, f22, 4}, expectedList(APERTURE_F_2_0, APERTURE_F_22_0, half)},
        {"only the narrowest end known", Lens{0, f22, 2}, expectedList(APERTURE_F_1_0, APERTURE_F_22_0, half)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig per case, so lens data from one case cannot narrow the list of the next.
        SettingRig rig;
        rig.addStandardProperties();
        if (c.lens) {
            // The answer must be in place before syncLensInformation asks the camera for it.
            rig.camera->update([&](simcam::CameraState& state) {
                state.vendorData[simcam::vop::GetLensParameter] = lensParameters(*c.lens);
            });
        }
        rig.connect();
        if (c.lens) {
            const auto info = rig.connection->getInfoServiceImpl();
            info->syncLensInformation();
            // The lens read reports to nobody: watch its record fill.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            // An extrema value of 0 means the record is not filled yet. The deadline turns a lens
            // read that never arrives into a failed assertion instead of a hang.
            while (info->getCurrentApertureExtrema() == 0 && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            ASSERT_NE(info->getCurrentApertureExtrema(), 0u);
        }
        // The read must come after the lens record is filled, or the list would be narrowed by
        // nothing.
        const Result answer = rig.read(SettingType::APERTURE);
        ASSERT_EQ(answer.code, ResultCode::SUCCESS) << answer;
        std::vector<SettingValue> offered;
        for (const auto& value : answer.payload->settingResult->values) offered.push_back(value.value);
        // Comparing vectors checks the order as well as the members.
        EXPECT_EQ(offered, c.expected);
        // The lens narrows the offered list and leaves the current value alone.
        EXPECT_EQ(answer.payload->settingResult->current, APERTURE_F_4_0);
    }
}

} // namespace
} // namespace kavro_test
