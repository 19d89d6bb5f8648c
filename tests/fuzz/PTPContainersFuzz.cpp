// Whatever bytes ImageCaptureCore hands the bridge as a response or an event, the container classes accept them
// within their limits or refuse them; they never read past the bytes.
#include "PTPContainers.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    if (const auto response = PTPOperationResponse::initWithData(bytes)) {
        if (response->numberOfParameters() > 5 || size > 32) std::abort();
        (void)response->description();
    }
    if (const auto event = PTPEvent::initWithData(bytes)) {
        if (event->numberOfParameters() > 3 || size > 24) std::abort();
        (void)event->description();
    }
    return 0;
}
