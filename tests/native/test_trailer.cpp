// The stream trailer: writer and reader round trips, the footer and section
// checks, cuts, and a checksum that catches every single-bit flip it covers.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "check.hpp"
#include "codec/stream/trailer.hpp"
#include "core/checksum/crc32c.hpp"

using namespace morvex;

namespace {

using Bytes = std::vector<std::uint8_t>;

// A stand-in for a container: `body` bytes, then the trailer of `w`.
Bytes with_trailer(const Bytes& body, const TrailerWriter& w, bool checksum) {
    // The same `checksum` flag must go to `size` and `write`: `write` gets only a raw pointer, so
    // the resize has to make room for all it stores. The CRC passed in is that of the body alone,
    // yet the stored one also covers the sections.
    Bytes s = body;
    s.resize(body.size() + w.size(checksum));
    w.write(s.data() + body.size(), checksum, crc32c(body));
    return s;
}

// One id with the high bit set, which `error_of` lists as known, and one without it that is not
// listed and must still be accepted.
TrailerWriter two_sections() {
    TrailerWriter w;
    const Bytes a = {7}, b = {1, 2, 3, 4, 5};
    w.add(0x82, a);
    w.add(0x05, b);
    return w;
}

// Reports the first failure of three steps in order: parse, section ids, checksum. A stream with
// several faults therefore shows the parse error. `end` is where the body stops and the trailer
// may begin.
std::string error_of(const Bytes& s, std::size_t end) {
    auto t = read_trailer(s, end);
    if (!t) return t.error().display();
    if (auto k = check_known_sections(*t, std::vector<std::uint8_t>{0x82}); !k) return k.error().display();
    if (auto c = verify_checksum(s, *t); !c) return c.error().display();
    return "ok";
}

}  // namespace

TEST(trailer_round_trip_with_and_without_checksum) {
    const Bytes body(40, 0xAB);
    for (bool checksum : {false, true}) {
        const TrailerWriter w = two_sections();
        const Bytes s = with_trailer(body, w, checksum);
        // A section is a 1-byte id, a 4-byte length and its payload: 5 + 1 = 6 and 5 + 5 = 10. The
        // checksum section holds an algorithm byte and 4 CRC bytes, so 5 + 5 = 10; the footer
        // takes 12.
        CHECK_EQ(s.size(), body.size() + 6 + 10 + (checksum ? 10 : 0) + 12);
        auto t = read_trailer(s, body.size());
        REQUIRE(t.has_value());
        CHECK(t->present);
        CHECK_EQ(int(t->version), 2);
        CHECK_EQ(t->offset, body.size());
        REQUIRE(t->sections.size() == 2);
        CHECK_EQ(int(t->sections[0].id), 0x82);
        CHECK_EQ(Bytes(t->sections[1].payload.begin(), t->sections[1].payload.end()), (Bytes{1, 2, 3, 4, 5}));
        CHECK_EQ(t->checksum_algorithm.has_value(), checksum);
        // Covered are the body and the two sections before the checksum, 6 + 10 = 16 bytes, but
        // neither the checksum section nor the footer.
        if (checksum) CHECK_EQ(t->checksum_covers, body.size() + 16);
        CHECK_EQ(error_of(s, body.size()), "ok");
    }
    // The footer alone: no sections.
    const Bytes bare = with_trailer(body, TrailerWriter{}, false);
    // The little-endian length at the front counts the footer itself, so it is 12 even with no
    // sections.
    CHECK_EQ(Bytes(bare.end() - 12, bare.end()), (Bytes{12, 0, 0, 0, 2, 0, 0, 0, 'M', 'V', 'X', 'T'}));
    // With a checksum, the footer's flags record it.
    const Bytes summed = with_trailer(body, TrailerWriter{}, true);
    CHECK_EQ(Bytes(summed.end() - 22, summed.end() - 17), (Bytes{0x81, 5, 0, 0, 0}));
    CHECK_EQ(Bytes(summed.end() - 8, summed.end() - 4), (Bytes{2, 1, 0, 0}));
    // No trailing bytes: no trailer.
    auto none = read_trailer(body, body.size());
    REQUIRE(none.has_value());
    // A missing trailer is a successful read with `present` false, not an error, which is why the
    // cut test below starts one byte past the body.
    CHECK(!none->present);
}

TEST(trailer_reader_refuses_what_does_not_parse) {
    const Bytes body(20, 3);
    const Bytes good = with_trailer(body, two_sections(), true);
    // Offsets from here: f - 10 is the checksum section's id, f - 5 its algorithm, f - 1 its last
    // CRC byte; f holds the length, f + 4 the version, f + 5 the flags, f + 6 a reserved byte and
    // f + 11 the last magic byte.
    const std::size_t f = good.size() - 12;  // footer offset
    auto patched = [&](std::size_t at, std::uint8_t v) {
        Bytes s = good;
        s[at] = v;
        return s;
    };
    // Each stream must start with the 20-byte `body`, since the loop passes `body.size()` as the
    // trailer's start for all of them.
    struct Case {
        Bytes stream;
        std::string want;
    };
    TrailerWriter dup_free_unknown;
    dup_free_unknown.add(0x82, Bytes{1});
    dup_free_unknown.add(0x91, Bytes{});
    TrailerWriter skippable;
    skippable.add(0x11, Bytes{9, 9});
    Bytes after_checksum = with_trailer(body, TrailerWriter{}, true);
    {
        // A section behind the checksum: move the footer back and insert one.
        const Bytes extra = {0x11, 0, 0, 0, 0};
        after_checksum.insert(after_checksum.end() - 12, extra.begin(), extra.end());
        // The length must grow with the insert, 10 + 12 = 22 to 27, or the length check would
        // refuse the stream before the section order is looked at.
        after_checksum[after_checksum.size() - 12] += 5;
    }
    Bytes duplicate = body;
    for (int k = 0; k < 2; ++k) duplicate.insert(duplicate.end(), {0x82, 1, 0, 0, 0, 7});
    // Two sections of 6 bytes and the footer: 2 * 6 + 12 = 24.
    duplicate.insert(duplicate.end(), {24, 0, 0, 0, 1, 0, 0, 0, 'M', 'V', 'X', 'T'});
    Bytes bad_crc_length = body;
    bad_crc_length.insert(bad_crc_length.end(), {0x01, 4, 0, 0, 0, 1, 0, 0, 0});
    bad_crc_length.insert(bad_crc_length.end(), {21, 0, 0, 0, 1, 0, 0, 0, 'M', 'V', 'X', 'T'});
    Bytes trailing = body;
    trailing.insert(trailing.end(), {1, 2, 3});
    // Version 1, as last round wrote it: the checksum id 0x01, no flags; its section set is closed.
    const auto version1 = [&](std::initializer_list<std::uint8_t> sections, bool checksum) {
        Bytes s = body;
        s.insert(s.end(), sections);
        if (checksum) {
            // Taken before the checksum section is appended, so it covers the body and the
            // sections only.
            const std::uint32_t crc = crc32c(s);
            s.insert(s.end(), {0x01, 5, 0, 0, 0, 1, std::uint8_t(crc), std::uint8_t(crc >> 8), std::uint8_t(crc >> 16),
                               std::uint8_t(crc >> 24)});
        }
        // Only the low length byte is filled, so the trailer must stay below 256 bytes; the
        // longest here is 11 + 10 + 12 = 33.
        const auto n = static_cast<std::uint8_t>(s.size() - body.size() + 12);
        s.insert(s.end(), {n, 0, 0, 0, 1, 0, 0, 0, 'M', 'V', 'X', 'T'});
        return s;
    };
    Bytes v1_id_in_v2 = body;
    v1_id_in_v2.insert(v1_id_in_v2.end(), {0x01, 0, 0, 0, 0, 17, 0, 0, 0, 2, 0, 0, 0, 'M', 'V', 'X', 'T'});
    const Case cases[] = {
        {good, "ok"},
        {with_trailer(body, skippable, false), "ok"},
        {trailing, "corrupt trailer: 3 bytes after the block section, too few for a footer"},
        {patched(f + 11, 'X'), "corrupt trailer: no footer magic at the end"},
        {patched(f + 4, 3), "unsupported trailer version 3"},
        {patched(f + 4, 0), "unsupported trailer version 0"},
        {patched(f + 6, 1), "corrupt trailer: reserved footer bytes are not zero"},
        {patched(f + 5, 3), "corrupt trailer: reserved footer bytes are not zero"},
        {patched(f + 5, 0), "corrupt trailer: a checksum section the footer does not record"},
        {patched(f - 10, 0x01), "corrupt trailer: section 1 in a version-2 trailer"},
        {patched(f - 10, 0x91), "corrupt trailer: the footer records a checksum section, and there is none"},
        {v1_id_in_v2, "corrupt trailer: section 1 in a version-2 trailer"},
        {version1({0x82, 1, 0, 0, 0, 7}, true), "ok"},
        {version1({0x82, 1, 0, 0, 0, 7}, false), "ok"},
        {version1({0x82, 1, 0, 0, 0, 7, 0x11, 0, 0, 0, 0}, true), "corrupt trailer: section 17 in a version-1 trailer"},
        {version1({0x81, 0, 0, 0, 0}, false), "unsupported trailer section 129"},
        {patched(f, good[f] + 1), "corrupt trailer: footer declares 39 bytes, the stream holds 38 after the block section"},
        {patched(body.size() + 1, 200), "corrupt trailer: a section runs past the footer"},
        {after_checksum, "corrupt trailer: a section follows the checksum"},
        {duplicate, "corrupt trailer: section 130 appears twice"},
        {bad_crc_length, "corrupt trailer: CRC32C section of 4 bytes, not 5"},
        {patched(f - 5, 2), "unsupported checksum algorithm 2"},
        {patched(f - 1, good[f - 1] ^ 1), "checksum mismatch"},
        {with_trailer(body, dup_free_unknown, false), "unsupported trailer section 145"},
    };
    for (const Case& c : cases) CHECK_EQ(error_of(c.stream, body.size()), c.want);
}

TEST(trailer_every_cut_and_every_covered_bit_flip_is_caught) {
    const Bytes body = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const Bytes good = with_trailer(body, two_sections(), true);
    // Cutting the stream anywhere after the body leaves bytes that do not parse as a trailer.
    for (std::size_t n = body.size() + 1; n < good.size(); ++n)
        CHECK(error_of(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n)), body.size()) != "ok");
    // Every flip is refused, those of the checksum section's own id and of the footer's flags
    // included: the footer records the section, whose id is critical.
    std::size_t passed = 0;
    for (std::size_t i = 0; i < good.size(); ++i)
        for (int bit = 0; bit < 8; ++bit) {
            Bytes s = good;
            // The footer lies outside the CRC, so its own checks must catch these flips. Version 2
            // cannot turn into the accepted version 1, as the two differ in two bits.
            s[i] ^= static_cast<std::uint8_t>(1 << bit);
            passed += error_of(s, body.size()) == "ok";
        }
    CHECK_EQ(passed, std::size_t{0});
}
