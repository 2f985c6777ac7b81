/*
 * Turns a broken expectation into one message and throws it as InternalFailure, so control never
 * returns to the caller.
 */
#include "core/failure.hpp"

#include <string>

namespace morvex {

void fail(std::string message) { throw InternalFailure(std::move(message)); }

void fail_range_end(std::size_t end, std::size_t len) {
    throw InternalFailure("read past the end: needed a range ending at " + std::to_string(end) + ", length is " +
                          std::to_string(len));
}

void fail_index(std::size_t index, std::size_t len) {
    // With length 8, index 8 is already out of range, whereas an exclusive range end of 8 still
    // fits.
    throw InternalFailure("read past the end: needed index " + std::to_string(index) + ", length is " +
                          std::to_string(len));
}

void fail_expect(std::string_view expectation, std::string_view error) {
    std::string m(expectation);
    m += ": ";
    m += error;
    throw InternalFailure(std::move(m));
}

}  // namespace morvex
