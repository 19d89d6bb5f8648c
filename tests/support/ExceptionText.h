#pragma once

#include <exception>
#include <string>

namespace kavro_test {

// The text of the exception `exception` holds; empty for one that is no std::exception.
inline std::string exceptionText(const std::exception_ptr& exception) {
    try {
        std::rethrow_exception(exception);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
    }
    return "";
}

} // namespace kavro_test
