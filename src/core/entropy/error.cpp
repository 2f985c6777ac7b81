/*
 * Builds the display and debug strings of the coder's errors, choosing by kind whether the stored
 * text or the byte count goes into them.
 */
#include "core/entropy/error.hpp"

namespace morvex {

std::string IoError::debug() const { return "IoError(UnexpectedEof, \"" + message + "\")"; }

std::string BitstreamError::display() const {
    switch (kind_) {
        case Kind::Io: return "I/O error: " + text_;
        case Kind::Corrupted: return "Corrupted bit-stream: " + text_;
        case Kind::RowTooLarge: return "Row too large: " + std::to_string(count_) + " > 2^22 Bytes";
    }
    return {};
}

std::string BitstreamError::debug() const {
    switch (kind_) {
        // Wrapping the text in a temporary IoError nests the two forms: Io(IoError(UnexpectedEof,
        // "failed to fill whole buffer")).
        case Kind::Io: return "Io(" + IoError{text_}.debug() + ")";
        case Kind::Corrupted: return "Corrupted(\"" + text_ + "\")";
        case Kind::RowTooLarge: return "RowTooLarge(" + std::to_string(count_) + ")";
    }
    return {};
}

}  // namespace morvex
