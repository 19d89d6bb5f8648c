#pragma once

namespace libkavro {

// The application's door to the media catalogue of one connection.
class MediaService {
public:
    virtual ~MediaService() = default;
};

} // namespace libkavro
