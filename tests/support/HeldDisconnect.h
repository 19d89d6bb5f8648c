#pragma once

#include "queue/ptp/USBCameraDelegate.h"
#include "simcam/Camera.h"
#include "simcam/Faults.h"

#include <chrono>
#include <functional>
#include <memory>

namespace kavro_test {

// The library's user disconnect over a platform transport while the camera holds a battery read in flight, judged:
// a connection of the library's objects (ConnectRig) on `transport`, its clock a FakeTime; `attach` puts the camera
// it is given on the bus and waits until the transport reports it; `gate` (one the bus opens at its end) holds the
// read. Once the disconnect watches its clock, the clock moves past its grace: the disconnect must return within
// `limit`, SUCCESS, and the read be answered once, with an error. The gate is opened after the judging, so that a
// disconnect that waits for the camera still ends.
void expectDisconnectBehindAHeldReadEndsAfterItsGrace(
    std::shared_ptr<libkavro::USBCameraDelegate> transport,
    const std::function<void(std::shared_ptr<simcam::Camera>)>& attach, std::shared_ptr<simcam::Gate> gate,
    std::chrono::milliseconds limit);

} // namespace kavro_test
