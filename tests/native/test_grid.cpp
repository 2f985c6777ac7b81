// The block grid and the parallel block drivers. This process never builds the global pool, so its
// drivers run every block on the calling thread; the same calls on global pools of several sizes run
// in fork children, which send their block sections back for comparison.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "check.hpp"
#include "child_process.hpp"
#include "codec/blocks/blocks.hpp"
#include "codec/grid/drivers.hpp"
#include "codec/grid/grid.hpp"
#include "codec/pool/pool.hpp"
#include "core/entropy/coded_array.hpp"
#include "core/failure.hpp"

using namespace morvex;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Lists the blocks in index order as "(r0,c0 HxW)", so one string comparison checks origins, sizes
// and row-major order together. The count is cut to 64 bits and walked in full, so this suits only
// small grids.
std::string extents_of(const BlockGrid& g) {
    std::string s;
    for (std::uint64_t i = 0; i < static_cast<std::uint64_t>(g.count()); ++i) {
        const BlockExtent e = g.extent(i);
        s += "(" + std::to_string(e.r0) + "," + std::to_string(e.c0) + " " + std::to_string(e.h) + "x" +
             std::to_string(e.w) + ")";
    }
    return s;
}

// Decimal text of a 128-bit count, which std::to_string has no overload for. Digits come out
// lowest first and are inserted at the front; the do-while runs once even for 0, giving "0" rather
// than an empty string.
std::string u128(unsigned __int128 v) {
    std::string s;
    do {
        s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    } while (v != 0);
    return s;
}

// The block size goes to CodecParams::for_encoder as given, zeros included, so a test can build a
// config that only aborts later, in the grid.
CodecConfig config_of(std::uint64_t br, std::uint64_t bc, std::uint64_t levels = 1, std::uint64_t order = 1) {
    const CodecParams p = CodecParams::for_encoder(br, bc, levels, order);
    return CodecConfig{std::make_shared<const CodecParams>(p)};
}

// Repeatable test data: a sine of amplitude 2000 along the columns, shifted in phase from row to
// row, plus noise from -30 to 30 and an offset of 100 per row. The same shape and seed give the
// same array, so separately made results can be compared byte for byte.
Array2D<std::int32_t> sensor(std::size_t rows, std::size_t cols, unsigned seed) {
    std::mt19937 rng(seed);
    Array2D<std::int32_t> a(rows, cols);
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < cols; ++j)
            a(i, j) = static_cast<std::int32_t>(2000.0 * std::sin(0.05 * static_cast<double>(j) - 0.2 * static_cast<double>(i))) +
                      static_cast<std::int32_t>(rng() % 61) - 30 + static_cast<std::int32_t>(i) * 100;
    return a;
}

// Shapes are compared first, so memcmp runs over buffers of equal length; for empty arrays it is
// skipped, as their data pointers need not be valid.
bool equal(const Array2D<std::int32_t>& a, const Array2D<std::int32_t>& b) {
    return a.rows() == b.rows() && a.cols() == b.cols() &&
           (a.size() == 0 || std::memcmp(a.data(), b.data(), a.size() * sizeof(std::int32_t)) == 0);
}

// Encodes an array that the test expects to be encodable. On an error there are no bytes to
// return, so the failure is recorded with its text and Abort is thrown to leave the calling test.
Bytes section_of(const CodecConfig& c, const Array2D<std::int32_t>& a) {
    auto s = encode_blocks(c, a.view());
    if (!s) {
        ::morvex::testing::record_failure(__FILE__, __LINE__, "encode_blocks: " + s.error().display());
        throw ::morvex::testing::Abort{};
    }
    return s->bytes();
}

// A successful decode gives the text "decoded", which matches none of the expected error texts, so
// a missing error shows up as a failed comparison.
std::string decode_error(const CodecConfig& c, const Bytes& section, std::uint64_t rows, std::uint64_t cols) {
    auto r = decode_blocks(c, section, rows, cols);
    return r ? "decoded" : r.error().display();
}

// Overwrites four bytes in little-endian order without growing the buffer: at + 4 must not exceed
// its size.
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) b[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
}
std::uint32_t get32(const Bytes& b, std::size_t at) {
    // Each byte is widened to 32 bits unsigned before the shift; a plain uint8_t would promote to
    // int, and a top byte of 0x80 or more would be shifted into the sign bit.
    return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
           std::uint32_t{b[at + 3]} << 24;
}

// Offsets of the block records of a section: offsets[i] is where record i starts.
std::vector<std::size_t> record_starts(const Bytes& section) {
    std::vector<std::size_t> starts;
    // The first 4 bytes hold the block count; each record after them is a 4-byte length followed
    // by that many payload bytes. Nothing is checked against the end here, so the section must be
    // well formed.
    std::size_t pos = 4;
    for (std::uint32_t i = 0; i < get32(section, 0); ++i) {
        starts.push_back(pos);
        pos += 4 + get32(section, pos);
    }
    // One entry more than there are records: the end of the last one. Record i therefore spans
    // starts[i] to starts[i + 1] for the last record too.
    starts.push_back(pos);
    return starts;
}

// A section whose record i is replaced by `payload`.
Bytes with_payload(const Bytes& section, std::size_t i, const Bytes& payload) {
    const auto st = record_starts(section);
    Bytes out(section.begin(), section.begin() + static_cast<std::ptrdiff_t>(st[i]));
    // The new length field is written from the payload's own size, so the records behind it stay
    // reachable even when the payload is shorter or longer than the old one. The block count at
    // the front is copied unchanged.
    out.resize(out.size() + 4);
    put32(out, out.size() - 4, static_cast<std::uint32_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    out.insert(out.end(), section.begin() + static_cast<std::ptrdiff_t>(st[i + 1]), section.end());
    return out;
}

Bytes payload_at(const Bytes& section, std::size_t i) {
    const auto st = record_starts(section);
    // The 4 bytes skipped are the record's length field.
    return Bytes(section.begin() + static_cast<std::ptrdiff_t>(st[i] + 4),
                 section.begin() + static_cast<std::ptrdiff_t>(st[i + 1]));
}

}  // namespace

TEST(grid_origins_and_extents) {
    // 2500 rows in steps of 1000 give bands of 1000, 1000 and 500, and 1200 columns give 1000 and
    // 200: 3 * 2 = 6 blocks, the last band and column cut to what is left.
    const BlockGrid g(2500, 1200, 1000, 1000);
    CHECK_EQ(static_cast<std::uint64_t>(g.count()), 6u);
    CHECK_EQ(extents_of(g), std::string("(0,0 1000x1000)(0,1000 1000x200)(1000,0 1000x1000)(1000,1000 1000x200)"
                                        "(2000,0 500x1000)(2000,1000 500x200)"));
    CHECK_EQ(extents_of(BlockGrid(2, 3, 1, 1)), std::string("(0,0 1x1)(0,1 1x1)(0,2 1x1)(1,0 1x1)(1,1 1x1)(1,2 1x1)"));
    CHECK_EQ(extents_of(BlockGrid(7, 10, 3, 4)), std::string("(0,0 3x4)(0,4 3x4)(0,8 3x2)(3,0 3x4)(3,4 3x4)(3,8 3x2)"
                                                             "(6,0 1x4)(6,4 1x4)(6,8 1x2)"));
    CHECK_EQ(extents_of(BlockGrid(6, 8, 3, 4)), std::string("(0,0 3x4)(0,4 3x4)(3,0 3x4)(3,4 3x4)"));
    CHECK_EQ(extents_of(BlockGrid(5, 7, 1000, 1000)), std::string("(0,0 5x7)"));
    CHECK_EQ(extents_of(BlockGrid(5, 7, 5, 7)), std::string("(0,0 5x7)"));
    // Rounding up as (n + step - 1) / step would wrap in 64 bits here: 5 + UINT64_MAX - 1 becomes
    // 3, which gives 0 blocks instead of 1.
    CHECK_EQ(extents_of(BlockGrid(5, 7, UINT64_MAX, UINT64_MAX)), std::string("(0,0 5x7)"));
    const BlockGrid empty(5, 0, 2, 2);
    CHECK(empty.count() == 0);
    // Zero columns leave no blocks, yet the rows are still split: 5 rows in steps of 2 make 3
    // bands.
    CHECK_EQ(empty.band_rows(), 3u);
}

TEST(grid_aborts_on_zero_sizes) {
    CHECK_EQ(testing::internal_failure_of([] { BlockGrid(0, 5, 10, 10); }),
             std::string("Expected positive size, got 0. Perhaps the data array is empty?"));
    // With everything zero the message is the one for the data size, so the row count is checked
    // before the block sizes.
    CHECK_EQ(testing::internal_failure_of([] { BlockGrid(0, 0, 0, 0); }),
             std::string("Expected positive size, got 0. Perhaps the data array is empty?"));
    const std::string rows_step = testing::internal_failure_of([] { BlockGrid(5, 5, 0, 10); });
    CHECK(rows_step.find("block_rows") != std::string::npos);
    // With both steps zero the row step is the one reported.
    CHECK(testing::internal_failure_of([] { BlockGrid(5, 5, 0, 0); }) == rows_step);
    const std::string cols_step = testing::internal_failure_of([] { BlockGrid(5, 5, 10, 0); });
    CHECK(cols_step.find("block_cols") != std::string::npos);
    // Zero columns are allowed by themselves, but they do not excuse a zero column step.
    CHECK(testing::internal_failure_of([] { BlockGrid(5, 0, 10, 0); }) == cols_step);
}

TEST(grid_counts_huge_grids_without_building_them) {
    // 4e9 * 4e9 = 1.6e19 lies above the signed 64-bit range but below 2^64, about 1.84e19, so the
    // last index still fits the 64-bit argument of extent.
    const BlockGrid g(4000000000ull, 4000000000ull, 1, 1);
    CHECK_EQ(u128(g.count()), std::string("16000000000000000000"));
    const BlockExtent last = g.extent(static_cast<std::uint64_t>(g.count() - 1));
    CHECK(last.r0 == 3999999999ull && last.c0 == 3999999999ull && last.h == 1 && last.w == 1);
    const BlockGrid widest(UINT64_MAX, UINT64_MAX, 1, 1);
    CHECK(widest.count() == static_cast<unsigned __int128>(UINT64_MAX) * UINT64_MAX);
    // The rows split into UINT64_MAX - 1 and 1. The columns number 2^64 - 2, which leaves 2 when
    // divided by 3, so the last block is 2 wide and starts at 2^64 - 4, that is UINT64_MAX - 3. An
    // origin plus a full step would overflow on both axes.
    const BlockGrid edges(UINT64_MAX, UINT64_MAX - 1, UINT64_MAX - 1, 3);
    const BlockExtent e = edges.extent(static_cast<std::uint64_t>(edges.count() - 1));
    CHECK(e.r0 == UINT64_MAX - 1 && e.h == 1 && e.c0 == UINT64_MAX - 3 && e.w == 2);
}

TEST(drivers_round_trip_and_section_layout) {
    const auto a = sensor(37, 53, 1);
    const CodecConfig c = config_of(8, 16);
    const Bytes s = section_of(c, a);
    CHECK_EQ(get32(s, 0), 20u);  // 5 bands of rows, 4 of columns
    const auto st = record_starts(s);
    // The last record ends exactly at the end of the section, so the encoder writes nothing after
    // it.
    CHECK_EQ(st.back(), s.size());
    // Every record holds encode_block of its block, in row-major order.
    const BlockGrid g(37, 53, 8, 16);
    for (std::size_t i = 0; i < 20; ++i) {
        const BlockExtent e = g.extent(i);
        auto p = encode_block(View2D<const std::int32_t>(a.view()).sub(e.r0, e.c0, e.h, e.w), *c.shared_params);
        REQUIRE(p.has_value());
        CHECK(payload_at(s, i) == *p);
    }
    auto d = decode_blocks(c, s, 37, 53);
    REQUIRE(d.has_value());
    CHECK(equal(*d, a));
    // A strided, reversed view gives the section of its contiguous copy.
    Array2D<std::int32_t> rev(37, 53);
    for (std::size_t i = 0; i < 37; ++i)
        for (std::size_t j = 0; j < 53; ++j) rev(i, j) = a(36 - i, 52 - j);
    // The view starts at the last sample, offset 36 * 53 + 52 = 1960, and steps backwards on both
    // axes: its element (i, j) is a(36 - i, 52 - j), the same value as rev(i, j).
    const View2D<const std::int32_t> view(a.data() + 36 * 53 + 52, 37, 53, -53, -1);
    auto sv = encode_blocks(c, view);
    REQUIRE(sv.has_value());
    CHECK(sv->bytes() == section_of(c, rev));
    // Single block, and one block per sample.
    const CodecConfig whole = config_of(1000, 1000), unit = config_of(1, 1, 0, 0);
    const Bytes s1 = section_of(whole, a);
    CHECK_EQ(get32(s1, 0), 1u);
    CHECK(equal(*decode_blocks(whole, s1, 37, 53), a));
    const Bytes su = section_of(unit, a);
    CHECK_EQ(get32(su, 0), 37u * 53u);
    CHECK(equal(*decode_blocks(unit, su, 37, 53), a));
}

TEST(drivers_decode_checks_the_count_and_the_records) {
    const CodecConfig c = config_of(1000, 1000);
    // The count is checked before any record is read, whatever follows it.
    Bytes seven = {7, 0, 0, 0};
    CHECK_EQ(decode_error(c, seven, 2500, 1200), std::string("Block-count mismatch (stream 7, expected 6)"));
    seven.insert(seven.end(), 50, 0xEE);
    CHECK_EQ(decode_error(c, seven, 2500, 1200), std::string("Block-count mismatch (stream 7, expected 6)"));
    CHECK_EQ(decode_error(config_of(1, 1), Bytes{6, 0, 0, 0}, 4000000000ull, 4000000000ull),
             std::string("Block-count mismatch (stream 6, expected 16000000000000000000)"));
    // Sections too short for even the 4-byte count report the end of input, not a count mismatch.
    for (const Bytes& shorter : {Bytes{}, Bytes{6}, Bytes{6, 0, 0}}) {
        auto r = decode_blocks(c, shorter, 2500, 1200);
        REQUIRE(!r.has_value());
        CHECK_EQ(r.error().display(), std::string("failed to fill whole buffer"));
        CHECK(r.error().io() != nullptr);
    }

    const auto a = sensor(30, 40, 2);
    const CodecConfig small = config_of(16, 16);
    const Bytes s = section_of(small, a);
    const auto st = record_starts(s);
    // Cut inside each record's length field and inside each payload.
    for (std::size_t i = 0; i + 1 < st.size(); ++i) {
        // For each record: nothing of the length field, half of it, the whole field with no
        // payload, and a payload short of its last byte.
        for (std::size_t cut : {st[i], st[i] + 2, st[i] + 4, st[i + 1] - 1}) {
            auto r = decode_blocks(small, Bytes(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(cut)), 30, 40);
            REQUIRE(!r.has_value());
            CHECK_EQ(r.error().display(), std::string("failed to fill whole buffer"));
            CHECK(r.error().io() != nullptr);
        }
    }
    // A record whose length runs past the end of the section.
    Bytes longer = s;
    // 30 x 40 in steps of 16 gives 2 * 3 = 6 blocks, so record 5 is the last one and a length one
    // too large passes the end by a single byte. In an earlier record the extra byte would come
    // from the next record instead.
    put32(longer, st[5], get32(longer, st[5]) + 1);
    CHECK_EQ(decode_error(small, longer, 30, 40), std::string("failed to fill whole buffer"));
    // Bytes after the last record are ignored.
    Bytes extra = s;
    extra.insert(extra.end(), {1, 2, 3, 4, 5, 6, 7});
    auto d = decode_blocks(small, extra, 30, 40);
    REQUIRE(d.has_value());
    CHECK(equal(*d, a));
    // A block's own error, unchanged.
    CHECK_EQ(decode_error(small, with_payload(s, 3, Bytes(15, 0)), 30, 40), std::string("Encoded block too small"));
}

TEST(drivers_empty_shapes) {
    const CodecConfig c = config_of(1000, 1000);
    // rows > 0, cols = 0: an empty grid, a count of 0, a rows by 0 array.
    auto d = decode_blocks(c, Bytes{0, 0, 0, 0}, 5, 0);
    REQUIRE(d.has_value());
    CHECK(d->rows() == 5 && d->cols() == 0);
    CHECK_EQ(decode_error(c, Bytes{1, 0, 0, 0}, 5, 0), std::string("Block-count mismatch (stream 1, expected 0)"));
    // rows = 0 reaches the grid and aborts.
    CHECK_EQ(testing::internal_failure_of([&] { (void)decode_blocks(c, Bytes{0, 0, 0, 0}, 0, 5); }),
             std::string("Expected positive size, got 0. Perhaps the data array is empty?"));
    // Encoding an empty array fails before the grid, even with a zero block size.
    std::int32_t x = 0;
    for (auto v : {View2D<const std::int32_t>(&x, 0, 5, 5, 1), View2D<const std::int32_t>(&x, 5, 0, 0, 1),
                   View2D<const std::int32_t>(&x, 0, 0, 0, 1)}) {
        for (const CodecConfig& cc : {c, config_of(0, 0)}) {
            auto r = encode_blocks(cc, v);
            REQUIRE(!r.has_value());
            CHECK_EQ(r.error().display(), std::string("Empty data: expected non-empty input"));
        }
    }
    // A zero block size on a non-empty array aborts in the grid, naming the step.
    const View2D<const std::int32_t> one(&x, 1, 1, 1, 1);
    CHECK(testing::internal_failure_of([&] { (void)encode_blocks(config_of(0, 4), one); }).find("block_rows") != std::string::npos);
    CHECK(testing::internal_failure_of([&] { (void)encode_blocks(config_of(4, 0), one); }).find("block_cols") != std::string::npos);
}

TEST(drivers_refuse_block_counts_the_section_cannot_hold) {
    // 2^32 blocks of one sample: a view with zero strides over one value, so nothing is allocated.
    std::int32_t x = 5;
    // The count field is 32 bits wide and holds at most 4294967295, one less than the number of
    // blocks here.
    const View2D<const std::int32_t> wide(&x, 1, std::size_t{1} << 32, 0, 0);
    auto r = encode_blocks(config_of(1, 1), wide);
    REQUIRE(!r.has_value());
    CHECK(r.error().display().find("4294967296") != std::string::npos);
}

TEST(drivers_results_do_not_depend_on_the_pool_size) {
    const auto a = sensor(61, 83, 3);
    // 61 x 83 in blocks of 16 x 9 makes 4 * 10 = 40 blocks, more than the largest pool has
    // threads, with short blocks at both edges.
    const CodecConfig c = config_of(16, 9, 2, 3);
    const Bytes serial = section_of(c, a);
    for (std::size_t n : {1u, 2u, 3u, 8u}) {
        const auto run = ::morvex::testing::run_in_child([&]() -> std::string {
            // Failures travel as text in the same report as the section bytes; such a text cannot
            // equal the serial section, so the comparison in the parent fails.
            if (!build_global_pool(n)) return "no pool";
            if (global_pool_size() != n) return "wrong pool size";
            auto s = encode_blocks(c, a.view());
            if (!s) return "encode: " + s.error().display();
            const Bytes bytes = s->bytes();
            auto d = decode_blocks(c, bytes, 61, 83);
            if (!d) return "decode: " + d.error().display();
            if (!equal(*d, a)) return "decoded array differs";
            // Built from a range, since the section contains zero bytes that a C string would stop
            // at.
            return std::string(bytes.begin(), bytes.end());
        });
        CHECK(run.exited_ok);
        CHECK(Bytes(run.report.begin(), run.report.end()) == serial);
    }
}

TEST(drivers_report_one_error_when_two_blocks_fail) {
    const auto a = sensor(40, 40, 4);
    const CodecConfig c = config_of(10, 10);
    const Bytes s = section_of(c, a);
    Bytes bad_coefs = payload_at(s, 9);
    bad_coefs.push_back(0);
    // The payload gains one byte and its 32-bit field at offset 12 goes up by one to match, so
    // block 9 fails on a col_coefs length of 21 where 10 * 2 = 20 is required.
    put32(bad_coefs, 12, get32(bad_coefs, 12) + 1);
    // Record 2 is replaced first, which moves record 9; the outer call finds the record starts
    // again from the changed section, so index 9 still names the right block.
    const Bytes two_bad = with_payload(with_payload(s, 2, Bytes(15, 0)), 9, bad_coefs);
    const std::string e2 = "Encoded block too small", e9 = "col_coefs decoded length 21 != cols(10) * (order+1)(2)";
    // On the calling thread the first failing block stops the phase.
    CHECK_EQ(decode_error(c, two_bad, 40, 40), e2);
    const auto run = ::morvex::testing::run_in_child([&]() -> std::string {
        if (!build_global_pool(4)) return "no pool";
        // Which of the two blocks fails first depends on thread timing, so the decode is repeated
        // and either error is accepted, but no other text and no success.
        for (int round = 0; round < 50; ++round) {
            auto r = decode_blocks(c, two_bad, 40, 40);
            if (r) return "decoded";
            const std::string e = r.error().display();
            if (e != e2 && e != e9) return "unexpected error: " + e;
        }
        return std::string();
    });
    CHECK(run.exited_ok);
    CHECK_EQ(run.report, std::string());

    // Encode: two rows whose payloads reach 2^24 bytes, one block each, both failing with RowTooLarge.
    const std::size_t w = 4400000;
    Array2D<std::int32_t> big(2, w);
    std::mt19937 rng(9);
    for (std::size_t j = 0; j < w; ++j) {
        big(0, j) = static_cast<std::int32_t>(rng());
        big(1, j) = static_cast<std::int32_t>(rng());
    }
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < 2; ++i) {
        // The reference texts come from coding each raw row directly, outside the block drivers.
        auto e = compress_residuals(View2D<const std::int32_t>(big.view()).sub(i, 0, 1, w));
        REQUIRE(!e.has_value());
        expected.push_back(e.error().display());
    }
    // The error text carries the row's payload length. If both rows had the same one, the checks
    // below could not tell which block's error came back.
    REQUIRE(expected[0] != expected[1]);
    CodecParams p = CodecParams::for_encoder(1, w, 0, 0);
    // The block must hand its samples to the residual coder unchanged: subtracting a row mean
    // would alter the payload length and so the error text compared with the raw row's.
    p.remove_row_means = false;
    const CodecConfig rows_config{std::make_shared<const CodecParams>(p)};
    auto serial = encode_blocks(rows_config, big.view());
    REQUIRE(!serial.has_value());
    // Without a pool the blocks run in order on the calling thread, so row 0 is the one reported.
    CHECK_EQ(serial.error().display(), expected[0]);
    const auto enc_run = ::morvex::testing::run_in_child([&]() -> std::string {
        if (!build_global_pool(2)) return "no pool";
        auto r = encode_blocks(rows_config, big.view());
        if (r) return "encoded";
        const std::string e = r.error().display();
        return e == expected[0] || e == expected[1] ? std::string() : "unexpected error: " + e;
    });
    CHECK(enc_run.exited_ok);
    CHECK_EQ(enc_run.report, std::string());
}

TEST(drivers_decode_bounds_the_record_list_by_the_section) {
    // 4e9 blocks of one sample match the grid of a 1 by 4e9 array, declared in a 4-byte section that
    // holds none of their records: the end of the input, found before a list of 4e9 payloads is built.
    const auto run = ::morvex::testing::run_in_child(
        [] {
            // The four bytes read in little-endian order are 0xEE6B2800 = 4,000,000,000, equal to
            // the grid's count, so the count check passes and the decode goes on to the absent
            // records.
            auto r = decode_blocks(config_of(1, 1), Bytes{0x00, 0x28, 0x6B, 0xEE}, 1, 4000000000ull);
            if (r) return std::string("decoded");
            // An empty report means the expected end-of-input error; another error is sent back
            // with its text.
            return r.error().io() ? std::string() : "unexpected error: " + r.error().display();
        },
        60, std::size_t{1} << 30);
    CHECK(run.exited_ok);
    CHECK_EQ(run.report, std::string());
}
