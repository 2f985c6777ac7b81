// Error values of the codec layer.
//   GeneralError: what the block grid, the drivers and the block encoder and
//     decoder return: a message text, a bare I/O error or a BitstreamError,
//     shown with exactly the display text of what it holds; or the stop of an
//     interrupted call (codec/pool/stop.hpp).
//   CodecError: what the array-to-stream coder reports to its callers (the
//     Python surface raises it as ValueError with its display text). Its
//     kind says what failed where the display text alone cannot (a stream
//     feature this reader does not know, Unsupported, reads as plainly as
//     any other message).
#pragma once

#include <string>
#include <variant>

#include "core/entropy/error.hpp"

namespace morvex {

class GeneralError {
public:
    GeneralError() = default;
    static GeneralError message(std::string text) { return GeneralError(std::move(text)); }
    static GeneralError io_eof() { return GeneralError(IoError::unexpected_eof()); }
    // The call was asked to stop (CoderOptions::poll or ::stop) and did.
    static GeneralError interrupted() { return GeneralError(Stopped{}); }
    GeneralError(BitstreamError e) : value_(std::move(e)) {}  // NOLINT: converts unchanged
    GeneralError(IoError e) : value_(std::move(e)) {}          // NOLINT

    std::string display() const;
    const BitstreamError* bitstream() const { return std::get_if<BitstreamError>(&value_); }
    const IoError* io() const { return std::get_if<IoError>(&value_); }
    bool is_interrupted() const { return std::holds_alternative<Stopped>(value_); }

private:
    struct Stopped {};
    explicit GeneralError(std::string text) : value_(std::move(text)) {}
    explicit GeneralError(Stopped s) : value_(s) {}
    std::variant<std::string, IoError, BitstreamError, Stopped> value_;
};

class CodecError {
public:
    enum class Kind : unsigned char { IntegerConversion, Format, Other, OutputMismatch, Interrupted, Unsupported };

    // A general error leaving the block layer, shown unchanged (Other), or
    // the stop of an interrupted call (Interrupted, "interrupted").
    CodecError(GeneralError e)  // NOLINT: converts unchanged
        : kind_(e.is_interrupted() ? Kind::Interrupted : Kind::Other), general_(std::move(e)) {}
    static CodecError integer_conversion() { return CodecError(Kind::IntegerConversion, {}, {}); }
    static CodecError format(std::string message) { return CodecError(Kind::Format, std::move(message), {}); }
    // A feature of the stream this reader does not know (a trailer version,
    // a critical section, a checksum algorithm), shown as `message` alone.
    static CodecError unsupported(std::string message) {
        return CodecError(Kind::Unsupported, std::move(message), {});
    }
    // A caller's output that does not take the stream's array (element type
    // or shape); only decoding into the caller's memory reports it.
    static CodecError output_mismatch(std::string message) {
        return CodecError(Kind::OutputMismatch, std::move(message), {});
    }

    Kind kind() const { return kind_; }
    std::string display() const;

private:
    CodecError(Kind k, std::string m, GeneralError g) : kind_(k), message_(std::move(m)), general_(std::move(g)) {}
    Kind kind_;
    std::string message_;
    GeneralError general_;
};

}  // namespace morvex
