// The camera's DeviceInfo dataset: every input either parses inside its bytes or is rejected with the codec's
// DATA_INVALID, and a rejected dataset leaves the connection's device info as it was.
#include "connection/IPPTConnectionServiceImpl.h"
#include "connection/IPPTDeviceInfo.h"
#include "foundation/Result.h"

#include <cstdlib>
#include <memory>

using namespace libkavro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const auto connection = std::make_shared<IPPTConnectionServiceImpl>(Dependencies{});
    const IPPTDeviceInfo before = connection->getDeviceInfo();
    try {
        connection->setDeviceInfoData(std::span<const uint8_t>(data, size));
    } catch (const LibkavroException& error) {
        if (error.getResult().code != ResultCode::DATA_INVALID) std::abort();
        if (!(connection->getDeviceInfo() == before)) std::abort();
    }
    return 0;
}
