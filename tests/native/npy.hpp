// Reads the committed .npy fixtures: a 2-D C-ordered little-endian int32 or
// float64 array (format version 1), enough for tests/golden/.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/array.hpp"
#include "core/failure.hpp"

namespace morvex::testing {

inline std::vector<std::uint8_t> read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) fail("cannot read " + path);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The array in `path`; its dtype must be T ('<i4' or '<f8').
template <class T>
Array2D<T> read_npy(const std::string& path) {
    const std::vector<std::uint8_t> b = read_file(path);
    // The size test runs first, so the seven compared bytes and the length field at bytes 8 and 9
    // lie inside the buffer.
    if (b.size() < 10 || std::memcmp(b.data(), "\x93NUMPY\x01", 7) != 0) fail(path + ": not a version 1 .npy file");
    // The header length is little-endian: bytes 118 and 0 give 118, so the samples start at offset
    // 128.
    const std::size_t hlen = b[8] | std::size_t{b[9]} << 8;
    if (b.size() < 10 + hlen) fail(path + ": header cut short");
    const std::string header(b.begin() + 10, b.begin() + 10 + static_cast<std::ptrdiff_t>(hlen));
    // Only the size of T picks the expected dtype.
    const char* descr = sizeof(T) == 4 ? "'descr': '<i4'" : "'descr': '<f8'";
    if (header.find(descr) == std::string::npos || header.find("'fortran_order': False") == std::string::npos)
        fail(path + ": expected " + descr + " in C order, got " + header);
    const std::size_t shape = header.find("'shape': (");
    unsigned long long rows = 0, cols = 0;
    // Both numbers must parse, so a 1-D shape such as (5,) yields one and is refused.
    if (shape == std::string::npos || std::sscanf(header.c_str() + shape, "'shape': (%llu, %llu)", &rows, &cols) != 2)
        fail(path + ": expected a 2-D shape, got " + header);
    Array2D<T> a(rows, cols);
    // The size must match exactly: 2 by 3 int32 samples after a 118-byte header need 10 + 118 + 24
    // = 152 bytes. This keeps the copy below within the file's bytes.
    if (b.size() != 10 + hlen + a.size() * sizeof(T)) fail(path + ": " + std::to_string(b.size()) + " bytes");
    std::memcpy(a.data(), b.data() + 10 + hlen, a.size() * sizeof(T));
    return a;
}

}  // namespace morvex::testing
