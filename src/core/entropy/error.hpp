// Error values of the Golomb-Rice coder. Plain values that own their data, so
// they move freely from a worker thread to the calling thread.
#pragma once

#include <cstdint>
#include <string>

namespace morvex {

// An I/O error: always an unexpected end of input, with the text "failed to
// fill whole buffer".
struct IoError {
    std::string message;

    static IoError unexpected_eof() { return {"failed to fill whole buffer"}; }
    // The message alone.
    const std::string& display() const { return message; }
    // A printed form naming the kind and the message.
    std::string debug() const;
};

class BitstreamError {
public:
    static BitstreamError io_eof() { return BitstreamError(Kind::Io, IoError::unexpected_eof().message, 0); }
    // `text` is one of the coder's fixed texts, for example "payload overrun".
    static BitstreamError corrupted(std::string text) { return BitstreamError(Kind::Corrupted, std::move(text), 0); }
    static BitstreamError row_too_large(std::uint64_t bytes) { return BitstreamError(Kind::RowTooLarge, {}, bytes); }

    // "I/O error: ...", "Corrupted bit-stream: ...", "Row too large: n > 2^22 Bytes".
    std::string display() const;
    // Variant name and field: Corrupted("payload overrun"), RowTooLarge(16777216), ...
    std::string debug() const;

private:
    enum class Kind : std::uint8_t { Io, Corrupted, RowTooLarge };
    BitstreamError(Kind k, std::string text, std::uint64_t count) : kind_(k), text_(std::move(text)), count_(count) {}

    Kind kind_;
    std::string text_;     // Io: the I/O error's message; Corrupted: the fixed text
    std::uint64_t count_;  // RowTooLarge: the payload's byte count
};

}  // namespace morvex
