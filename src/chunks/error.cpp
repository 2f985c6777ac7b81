/*
 * Turns a coder error into a chunk error: the coder's text is passed on, and the kind comes from
 * coder_kind, to which encoding() and decoding() each hand the kind for errors that do not settle
 * it themselves.
 */
#include "chunks/error.hpp"

namespace morvex {

std::string_view error_kind_name(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Argument: return "argument";
        case ErrorKind::Format: return "format";
        case ErrorKind::Corrupt: return "corrupt";
        case ErrorKind::Limit: return "limit";
        case ErrorKind::Internal: return "internal";
        case ErrorKind::Memory: return "memory";
        case ErrorKind::Interrupted: return "interrupted";
    }
    return "unknown";
}

namespace {

// OutputMismatch is Argument in both directions; IntegerConversion and Other take `other`, so the
// same error is Argument from encoding() and Corrupt from decoding().
ErrorKind coder_kind(const CodecError& e, ErrorKind other) {
    switch (e.kind()) {
        case CodecError::Kind::Format:
        case CodecError::Kind::Unsupported: return ErrorKind::Format;
        case CodecError::Kind::Interrupted: return ErrorKind::Interrupted;
        case CodecError::Kind::OutputMismatch: return ErrorKind::Argument;
        case CodecError::Kind::IntegerConversion:
        case CodecError::Kind::Other: break;
    }
    return other;
}

}  // namespace

ChunkError ChunkError::encoding(const CodecError& e) { return {coder_kind(e, ErrorKind::Argument), e.display()}; }

ChunkError ChunkError::decoding(const CodecError& e) { return {coder_kind(e, ErrorKind::Corrupt), e.display()}; }

}  // namespace morvex
