#include "codec/pool/configure.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

#include "codec/pool/pool.hpp"

namespace morvex {

namespace {

// Length of the well-formed UTF-8 sequence at the start of s (Unicode Table 3-7), storing its code
// point in *cp; 0 if the bytes there are not one.
std::size_t decode_utf8(std::string_view s, char32_t* cp) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    auto cont = [&](std::size_t i, unsigned char lo, unsigned char hi) {
        return i < s.size() && byte(i) >= lo && byte(i) <= hi;
    };
    if (s.empty()) return 0;
    const unsigned char b0 = byte(0);
    if (b0 < 0x80) {
        *cp = b0;
        return 1;
    }
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        if (!cont(1, 0x80, 0xBF)) return 0;
        *cp = (char32_t(b0 & 0x1F) << 6) | (byte(1) & 0x3F);
        return 2;
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
        const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;  // no surrogates
        if (!cont(1, lo, hi) || !cont(2, 0x80, 0xBF)) return 0;
        *cp = (char32_t(b0 & 0x0F) << 12) | (char32_t(byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
        return 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
        const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
        if (!cont(1, lo, hi) || !cont(2, 0x80, 0xBF) || !cont(3, 0x80, 0xBF)) return 0;
        *cp = (char32_t(b0 & 0x07) << 18) | (char32_t(byte(1) & 0x3F) << 12) | (char32_t(byte(2) & 0x3F) << 6) |
              (byte(3) & 0x3F);
        return 4;
    }
    return 0;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// The value with Unicode white space removed from both ends, or nullopt if it is not valid UTF-8.
std::optional<std::string_view> trim_utf8(std::string_view s) {
    std::size_t begin = s.size(), end = 0;  // first and one past the last non-space code point
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        const std::size_t len = decode_utf8(s.substr(i), &cp);
        if (len == 0) return std::nullopt;
        if (!is_white_space(cp)) {
            begin = std::min(begin, i);
            end = i + len;
        }
        i += len;
    }
    if (begin >= end) return std::string_view();
    return s.substr(begin, end - begin);
}

// An optional single "+", then one or more ASCII digits, the value below 2^64.
std::optional<std::uint64_t> parse_count(std::string_view t) {
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// Writes one notice line straight to file descriptor 2, bypassing every buffered stream. A short
// write (not expected for a line this size) is completed; a closed descriptor is ignored.
void write_notice(std::string_view line) {
    const int saved_errno = errno;
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t w = ::write(2, p, left);
        if (w < 0) {
            if (errno == EINTR) continue;
            break;
        }
        p += w;
        left -= static_cast<std::size_t>(w);
    }
    errno = saved_errno;
}

void set_up_pool(std::uint64_t count, Notices notices) {
    const std::uint64_t n = std::max<std::uint64_t>(count, 1);
    // A count beyond size_t cannot be built either; saturating keeps it above the pool's limit.
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::size_t>::max()));
    auto built = build_global_pool(size);
    if (notices == Notices::Quiet) return;
    if (!built) {
        write_notice("Morvex: initialisation of the global worker pool skipped (" + built.error().display() + ").\n");
    } else if (n >= 2) {
        write_notice("Morvex: global worker pool initialised with " + std::to_string(n) + " thread(s).\n");
    }
}

}  // namespace

std::uint64_t resolve_thread_count(std::uint64_t threads, const char* env_value, std::string* warning_out) {
    if (warning_out) warning_out->clear();
    if (threads > 0) return threads;
    if (env_value == nullptr) return 1;
    const std::string_view raw(env_value);
    const auto trimmed = trim_utf8(raw);
    if (!trimmed) return 1;
    const auto value = parse_count(*trimmed);
    if (value && *value > 0) return *value;
    if (warning_out) {
        *warning_out = "Morvex: ignoring invalid MORVEX_THREADS='";
        *warning_out += raw;
        *warning_out += "' (must be a positive integer).\n";
    }
    return 1;
}

CodecConfig configure(const CodecParams& params, std::uint64_t threads, Notices notices) {
    std::uint64_t count = threads;
    if (threads == 0) {
        std::string warning;
        count = resolve_thread_count(0, std::getenv("MORVEX_THREADS"), &warning);
        if (!warning.empty() && notices == Notices::Write) write_notice(warning);
    }
    pool_setup_once([count, notices] { set_up_pool(count, notices); });
    return CodecConfig{std::make_shared<const CodecParams>(params)};
}

}  // namespace morvex
