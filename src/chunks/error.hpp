// The errors of the chunk layer. Every error a chunk-layer function returns
// has a kind, set where the error arises, so that a front end maps it to its
// own report (a Python exception class, a C status code) from the kind alone,
// and a text meant for users, shown unchanged by every front end.
// A coder error met on the way gets its kind from what the chunk layer was
// doing: while encoding, what the coder refuses is the caller's samples or
// settings (Argument); while decoding, the stream's blocks (Corrupt). Its
// Format and Unsupported errors are Format either way, a stop Interrupted.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "codec/error.hpp"

namespace morvex {

enum class ErrorKind : std::uint8_t {
    Argument,     // the caller's samples, settings or expectations (type, shape) cannot be met
    Format,       // not a stream this reader reads: magic, version, framing, a feature it does not know
    Corrupt,      // a stream of a known format whose contents do not hold together (checksum included)
    Limit,        // a stream that asks for more than a limit the caller set
    Internal,     // a broken internal expectation (the InternalFailure of a front end)
    Memory,       // memory could not be allocated
    Interrupted,  // the caller's stop hook ended the call (StopHooks)
};

// "argument", "format", "corrupt", "limit", "internal", "memory", "interrupted".
std::string_view error_kind_name(ErrorKind kind);

class ChunkError {
public:
    ChunkError(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    static ChunkError argument(std::string m) { return {ErrorKind::Argument, std::move(m)}; }
    static ChunkError format(std::string m) { return {ErrorKind::Format, std::move(m)}; }
    static ChunkError corrupt(std::string m) { return {ErrorKind::Corrupt, std::move(m)}; }
    static ChunkError limit(std::string m) { return {ErrorKind::Limit, std::move(m)}; }
    // A coder error met while encoding, or while reading or decoding a stream (see above).
    static ChunkError encoding(const CodecError& e);
    static ChunkError decoding(const CodecError& e);

    ErrorKind kind() const { return kind_; }
    // The text users see ("checksum mismatch", "Format error: bad magic").
    const std::string& display() const { return message_; }

private:
    ErrorKind kind_;
    std::string message_;
};

// A coder call's result with its error as a chunk error (MORVEX_TRY(encoding(encode_stream(...)))).
template <class T>
std::expected<T, ChunkError> encoding(std::expected<T, CodecError>&& r) {
    if (!r) return std::unexpected(ChunkError::encoding(r.error()));
    if constexpr (std::is_void_v<T>) return {};
    else return std::move(*r);
}
template <class T>
std::expected<T, ChunkError> decoding(std::expected<T, CodecError>&& r) {
    if (!r) return std::unexpected(ChunkError::decoding(r.error()));
    if constexpr (std::is_void_v<T>) return {};
    else return std::move(*r);
}

// `r` with its error filed under `kind`, the text unchanged: a shape check met while reading a
// stream's own fields is a corrupt stream, not the caller's argument.
template <class T>
std::expected<T, ChunkError> refiled(ErrorKind kind, std::expected<T, ChunkError>&& r) {
    if (!r) return std::unexpected(ChunkError(kind, r.error().display()));
    if constexpr (std::is_void_v<T>) return {};
    else return std::move(*r);
}

}  // namespace morvex
