#pragma once

#include "CameraAccess.h"
#include "simcam/CaptureOperations.h"
#include "support/SimCameraRig.h"
#include "support/TempDir.h"

#include <memory>
#include <string>
#include <vector>

namespace kavro_test {

// A simulated camera of the given model (its PTP model name) connected as a connect leaves it, able to shoot and to
// hand over what it shot, with the tether core's camera access on that connection and an empty cache folder.
struct TransferCameraRig {
    explicit TransferCameraRig(const std::string& modelName = "KAVRO TRODA (Nr 441)");

    // Queues the next object a shot makes: `head` as its first bytes, the rest made from `seed`.
    void queueObject(const std::string& filename, uint64_t size, uint64_t seed, const std::string& head = {});
    // Gives the camera a read-write property with this value.
    void addProperty(uint16_t code, const simcam::PtpValue& value);
    // Shoots once (the vendor release) so the camera announces its next object(s).
    void shoot();
    // Operation codes the camera received since the last `clearLog`, in order.
    std::vector<uint16_t> receivedCodes() const;
    // (code, first parameter) of each operation received, for sequences whose stages matter.
    std::vector<std::pair<uint16_t, uint32_t>> receivedOperations() const;
    // The bytes a whole object of `size` bytes with `head` and `seed` holds.
    static std::string objectBytes(uint64_t size, uint64_t seed, const std::string& head = {});

    SimCameraRig rig;
    TempDir cache;
    std::shared_ptr<CameraAccess> access;
};

} // namespace kavro_test
