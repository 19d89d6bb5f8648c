/*
 * Feeds bytes to the MD5 functions of <md5.h> and prints the digest as hexadecimal text.
 */
#include "simcam/Md5Text.h"

#include <md5.h>

namespace simcam {

struct Md5Text::Context {
    MD5_CTX md5;
};

Md5Text::Md5Text() : _context(std::make_unique<Context>()) { MD5Init(&_context->md5); }

// Defined here because `unique_ptr` needs the complete `Context` to delete it.
Md5Text::~Md5Text() = default;

void Md5Text::update(std::span<const uint8_t> bytes) { MD5Update(&_context->md5, bytes.data(), bytes.size()); }

std::string Md5Text::finish() {
    uint8_t digest[MD5_DIGEST_LENGTH];
    MD5Final(digest, &_context->md5);
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    // High half first: 0xA5 becomes "a5".
    for (const uint8_t byte : digest) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0F]);
    }
    return text;
}

std::string Md5Text::of(std::span<const uint8_t> bytes) {
    Md5Text digest;
    digest.update(bytes);
    return digest.finish();
}

} // namespace simcam
