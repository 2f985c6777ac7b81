#include "core/entropy/error.hpp"

namespace morvex {

std::string IoError::debug() const {
    return "IoError(UnexpectedEof, \"" + message + "\")";
}

std::string BitstreamError::display() const {
    switch (kind_) {
        case Kind::Io: return "I/O error: " + io_.display();
        case Kind::Corrupted: return "Corrupted bit-stream: " + text_;
        case Kind::RowTooLarge: return "Row too large: " + std::to_string(count_) + " > 2^22 Bytes";
        case Kind::ExpGolShape: return "Wrong Exp-Gol encoding shape";
    }
    return {};
}

std::string BitstreamError::debug() const {
    switch (kind_) {
        case Kind::Io: return "Io(" + io_.debug() + ")";
        case Kind::Corrupted: return "Corrupted(\"" + text_ + "\")";
        case Kind::RowTooLarge: return "RowTooLarge(" + std::to_string(count_) + ")";
        case Kind::ExpGolShape: return "ExpGolShape(ShapeError(\"" + shape_.message + "\"))";
    }
    return {};
}

std::string BitstreamError::cause() const {
    switch (kind_) {
        case Kind::Io: return io_.display();
        case Kind::ExpGolShape: return shape_.message;
        default: return {};
    }
}

}  // namespace morvex
