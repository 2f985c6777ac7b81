/*
 * Turns the codec layer's two error types into the text a caller sees. A CodecError picks its text
 * by kind: some kinds have a fixed or prefixed message, while Other and Interrupted hand over to
 * the GeneralError inside, which asks whatever its variant holds.
 */
#include "codec/error.hpp"

namespace morvex {

std::string GeneralError::display() const {
    if (auto* s = std::get_if<std::string>(&value_)) return *s;
    if (auto* io = std::get_if<IoError>(&value_)) return io->display();
    // With text, I/O error and stop ruled out, only BitstreamError is left, so the std::get below
    // finds its alternative.
    if (is_interrupted()) return "interrupted";
    return std::get<BitstreamError>(value_).display();
}

namespace {

// prefix + text, appended rather than through operator+ (g++ 12 warns falsely about that with -O2).
std::string prefixed(const char* prefix, const std::string& text) {
    std::string out(prefix);
    out += text;
    return out;
}

}  // namespace

std::string CodecError::display() const {
    switch (kind_) {
        case Kind::IntegerConversion:
            return "Integer conversion error: out of range integral type conversion attempted";
        case Kind::Format: return prefixed("Format error: ", message_);
        case Kind::Other: return general_.display();
        case Kind::OutputMismatch: return prefixed("Output mismatch: ", message_);
        case Kind::Interrupted: return general_.display();
        case Kind::Unsupported: return message_;
    }
    return {};
}

}  // namespace morvex
