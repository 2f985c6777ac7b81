#include "codec/error.hpp"

namespace morvex {

std::string GeneralError::display() const {
    if (auto* s = std::get_if<std::string>(&value_)) return *s;
    if (auto* io = std::get_if<IoError>(&value_)) return io->display();
    if (is_interrupted()) return "interrupted";
    return std::get<BitstreamError>(value_).display();
}

std::string CodecError::display() const {
    switch (kind_) {
        case Kind::IntegerConversion:
            return "Integer conversion error: out of range integral type conversion attempted";
        case Kind::Format: return "Format error: " + message_;
        case Kind::Other: return general_.display();
        case Kind::OutputMismatch: return "Output mismatch: " + message_;
        case Kind::Interrupted: return general_.display();
    }
    return {};
}

}  // namespace morvex
