#pragma once

namespace libkavro {

// The application's door to the camera settings of one connection, in the library's neutral vocabulary.
class SettingService {
public:
    virtual ~SettingService() = default;
};

} // namespace libkavro
