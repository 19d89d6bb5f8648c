#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace simcam {

// The MD5 of bytes given in pieces, as the 32 lower-case hexadecimal digits the simcam program prints, so
// that an object can be judged without holding it whole.
class Md5Text {
public:
    Md5Text();
    ~Md5Text();
    Md5Text(const Md5Text&) = delete;
    Md5Text& operator=(const Md5Text&) = delete;

    void update(std::span<const uint8_t> bytes);
    // Ends the digest; call once.
    std::string finish();

    static std::string of(std::span<const uint8_t> bytes);

private:
    struct Context;
    std::unique_ptr<Context> _context;
};

} // namespace simcam
