// Error values of the Golomb-Rice coder. Plain values that own their data, so
// they move freely from a worker thread to the calling thread.
#pragma once

#include <cstdint>
#include <string>

namespace morvex {

// An I/O error. The only one the codec creates is an unexpected end of input
// with the text "failed to fill whole buffer".
struct IoError {
    enum class Kind : std::uint8_t { UnexpectedEof };
    Kind kind = Kind::UnexpectedEof;
    std::string message;

    static IoError unexpected_eof() { return {Kind::UnexpectedEof, "failed to fill whole buffer"}; }
    // The message alone.
    const std::string& display() const { return message; }
    // A printed form naming the kind and the message.
    std::string debug() const;
};

// A decoded array whose elements do not fit its declared shape.
struct ShapeError {
    std::string message;
};

class BitstreamError {
public:
    enum class Kind : std::uint8_t { Io, Corrupted, RowTooLarge, ExpGolShape };

    static BitstreamError io(IoError e) { return BitstreamError(Kind::Io, std::move(e), {}, 0, {}); }
    static BitstreamError io_eof() { return io(IoError::unexpected_eof()); }
    // `text` is one of the coder's fixed texts, for example "payload overrun".
    static BitstreamError corrupted(std::string text) {
        return BitstreamError(Kind::Corrupted, {}, std::move(text), 0, {});
    }
    static BitstreamError row_too_large(std::uint64_t bytes) {
        return BitstreamError(Kind::RowTooLarge, {}, {}, bytes, {});
    }
    static BitstreamError exp_gol_shape(ShapeError e) {
        return BitstreamError(Kind::ExpGolShape, {}, {}, 0, std::move(e));
    }

    Kind kind() const { return kind_; }
    const IoError& io_error() const { return io_; }
    const std::string& corrupted_text() const { return text_; }
    std::uint64_t row_bytes() const { return count_; }
    const ShapeError& shape_error() const { return shape_; }

    // "I/O error: ...", "Corrupted bit-stream: ...", "Row too large: n > 2^22 Bytes",
    // "Wrong Exp-Gol encoding shape".
    std::string display() const;
    // Variant name and field: Corrupted("payload overrun"), RowTooLarge(16777216), ...
    std::string debug() const;
    // The underlying error, for Io and ExpGolShape; empty text otherwise.
    std::string cause() const;

private:
    BitstreamError(Kind k, IoError io, std::string text, std::uint64_t count, ShapeError shape)
        : kind_(k), io_(std::move(io)), text_(std::move(text)), count_(count), shape_(std::move(shape)) {}

    Kind kind_;
    IoError io_;
    std::string text_;
    std::uint64_t count_;
    ShapeError shape_;
};

}  // namespace morvex
