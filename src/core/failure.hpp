// The one C++ exception type of the project: a violated internal expectation
// (a read past the end of a short stream, a zero block size reaching the grid,
// a non-contiguous row given to the coder). It never carries a codec error that
// the caller could expect; those travel as error values. The Python boundary
// raises it as the internal-failure exception.
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

namespace morvex {

class InternalFailure : public std::exception {
public:
    explicit InternalFailure(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const noexcept { return message_; }

private:
    std::string message_;
};

// Ends the call with a fixed text.
[[noreturn]] void fail(std::string message);

// A read of the range ending at `end` (exclusive) from `len` available bytes.
[[noreturn]] void fail_range_end(std::size_t end, std::size_t len);

// A read of the single element at `index` from `len` available elements.
[[noreturn]] void fail_index(std::size_t index, std::size_t len);

// An expected success that failed: "{expectation}: {printed error}".
[[noreturn]] void fail_expect(std::string_view expectation, std::string_view error);

}  // namespace morvex
