#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "check.hpp"
#include "core/entropy/coded_array.hpp"
#include "core/entropy/error.hpp"
#include "core/entropy/golomb_rice/bit_reader.hpp"
#include "core/entropy/golomb_rice/bit_writer.hpp"
#include "core/entropy/golomb_rice/rice_code.hpp"
#include "core/entropy/golomb_rice/row_decoder.hpp"
#include "core/entropy/golomb_rice/row_encoder.hpp"
#include "core/failure.hpp"

using namespace morvex;
using golomb_rice::BitReader;
using golomb_rice::BitWriter;

namespace {

// Bit j of the string is bit j % 8 of byte j / 8.
std::vector<int> bits_of(const std::vector<std::uint8_t>& bytes) {
    std::vector<int> bits;
    for (std::uint8_t b : bytes)
        for (int j = 0; j < 8; ++j) bits.push_back((b >> j) & 1);
    return bits;
}

}  // namespace

TEST(bitstream_error_texts) {
    const BitstreamError io = BitstreamError::io_eof();
    CHECK_EQ(io.display(), std::string("I/O error: failed to fill whole buffer"));
    CHECK_EQ(io.debug(), std::string("Io(IoError(UnexpectedEof, \"failed to fill whole buffer\"))"));
    const BitstreamError overrun = BitstreamError::corrupted("payload overrun");
    CHECK_EQ(overrun.display(), std::string("Corrupted bit-stream: payload overrun"));
    CHECK_EQ(overrun.debug(), std::string("Corrupted(\"payload overrun\")"));
    const BitstreamError big = BitstreamError::row_too_large(16777216);
    CHECK_EQ(big.display(), std::string("Row too large: 16777216 > 2^22 Bytes"));
    CHECK_EQ(big.debug(), std::string("RowTooLarge(16777216)"));
    // A coded array of fewer than 8 bytes.
    const std::uint8_t seven[7] = {};
    const auto r = decompress_residuals(seven);
    REQUIRE(!r);
    CHECK_EQ(r.error().display(), std::string("I/O error: failed to fill whole buffer"));
}

// Missing payload bits are zeros: the reader never fails and never reads
// outside its bytes.
TEST(bit_reader_reads_zero_bits_past_the_end) {
    // 0x04 = bits 0 0 1 0 0 0 0 0.
    const std::vector<std::uint8_t> one = {0x04};
    BitReader r(one.data(), one.data() + one.size());
    CHECK_EQ(r.read_unary(), 2u);
    CHECK_EQ(r.read_bits(3), 0u);
    CHECK(!r.exhausted());
    // 2 real zero bits, then zeros past the end: the value keeps them as 0.
    CHECK_EQ(r.read_bits(32), 0u);
    CHECK(r.exhausted());
    CHECK_EQ(r.read_bits(32), 0u);
    CHECK_EQ(r.read_unary(), 0u);
    CHECK(r.exhausted());

    // A remainder cut by the end keeps the bits it read: 0xFF then nothing.
    const std::vector<std::uint8_t> ff = {0xFF};
    BitReader s(ff.data(), ff.data() + 1);
    CHECK_EQ(s.read_bits(3), 7u);
    CHECK_EQ(s.read_bits(12), 31u);  // 5 real 1 bits, 7 missing high bits as 0
    CHECK(s.exhausted());

    // Nothing at all.
    BitReader e(ff.data(), ff.data());
    CHECK(e.exhausted());
    CHECK_EQ(e.read_unary(), 0u);
    CHECK_EQ(e.read_bits(32), 0u);
}

TEST(bit_reader_unary_run_ends_at_the_payload_end) {
    // Runs across many refills, ending with no 1 bit: q counts every zero bit.
    for (std::size_t n : {1u, 7u, 8u, 9u, 15u, 64u, 1000u}) {
        std::vector<std::uint8_t> zeros(n, 0);
        BitReader r(zeros.data(), zeros.data() + n);
        CHECK_EQ(r.read_unary(), 8 * n);
        CHECK(r.exhausted());
        CHECK_EQ(r.read_unary(), 0u);
        // The same run with a final 1 bit is a run of 8n - 1 zeros.
        zeros.back() = 0x80;
        BitReader t(zeros.data(), zeros.data() + n);
        CHECK_EQ(t.read_unary(), 8 * n - 1);
        CHECK(t.exhausted());
    }
}

TEST(bit_reader_matches_a_bit_by_bit_reading) {
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        std::vector<std::uint8_t> bytes(rng() % 40);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(rng() % 4 == 0 ? 0 : rng());
        const std::vector<int> bits = bits_of(bytes);
        BitReader r(bytes.data(), bytes.data() + bytes.size());
        std::size_t at = 0;
        for (int op = 0; op < 60; ++op) {
            if (rng() % 2) {
                const unsigned n = rng() % 33;
                std::uint64_t want = 0;
                for (unsigned j = 0; j < n && at + j < bits.size(); ++j) want |= std::uint64_t(bits[at + j]) << j;
                CHECK_EQ(r.read_bits(n), want);
                at = std::min(at + n, bits.size());
            } else {
                std::uint64_t q = 0;
                while (at < bits.size() && bits[at] == 0) ++q, ++at;
                if (at < bits.size()) ++at;
                CHECK_EQ(r.read_unary(), q);
            }
            CHECK_EQ(r.exhausted(), at == bits.size());
        }
    }
}

TEST(bit_writer_matches_a_bit_by_bit_writing) {
    std::mt19937 rng(3);
    for (int round = 0; round < 200; ++round) {
        std::vector<int> want;
        std::vector<std::uint8_t> out(20000 + BitWriter::kSlackBytes, 0xAA);
        BitWriter w(out.data(), out.size() - BitWriter::kSlackBytes);
        for (int op = 0; op < 40; ++op) {
            if (rng() % 3 == 0) {
                const std::uint64_t count = rng() % 3 == 0 ? rng() % 3000 : rng() % 70;
                w.put_zeros(count);
                want.insert(want.end(), count, 0);
            } else {
                const unsigned len = rng() % (BitWriter::kMaxPutBits + 1);
                const std::uint64_t v = len == 0 ? 0 : (std::uint64_t(rng()) << 32 | rng()) >> (64 - len);
                w.put(v, len);
                for (unsigned j = 0; j < len; ++j) want.push_back(int(v >> j & 1));
            }
        }
        const std::size_t n = static_cast<std::size_t>(w.finish() - out.data());
        CHECK_EQ(n, (want.size() + 7) / 8);
        out.resize(n);
        want.resize(8 * n, 0);  // the last byte is completed with zeros
        CHECK(bits_of(out) == want);
    }
}

TEST(append_adds_after_existing_bytes_and_restores_them_on_error) {
    const std::int32_t x[4] = {1, -1, 2, -2};
    const auto v = View2D<const std::int32_t>::contiguous(x, 1, 4);
    std::vector<std::uint8_t> out = {0xEE, 0xFF};
    REQUIRE(compress_residuals_append(v, out).has_value());
    const std::vector<std::uint8_t> want = {0xEE, 0xFF, 1, 0, 0, 0, 4, 0, 0, 0, 1, 2, 0, 0, 0x9A, 0x0C};
    CHECK(out == want);
    ByteBuffer buf;
    REQUIRE(compress_residuals_append(v, buf).has_value());
    CHECK(std::vector<std::uint8_t>(buf.data(), buf.data() + buf.size()) ==
          std::vector<std::uint8_t>(want.begin() + 2, want.end()));

    // A second row whose payload is 2^24 bytes (k = 31, 32 bits per 0 and 33
    // per -2^31): the error leaves `out` as it was.
    const std::size_t c = 4'100'000;
    std::vector<std::int32_t> big(2 * c, 0);
    for (std::size_t j = 0; j < (std::size_t{1} << 27) - 32 * c; ++j) big[c + j] = INT32_MIN;
    const auto r = compress_residuals_append(View2D<const std::int32_t>::contiguous(big.data(), 2, c), out);
    REQUIRE(!r);
    CHECK_EQ(r.error().debug(), std::string("RowTooLarge(16777216)"));
    CHECK(out == want);
}

TEST(decode_into_refuses_a_destination_of_another_shape) {
    const auto coded = compress_residuals(View2D<const std::int32_t>::contiguous(nullptr, 3, 0));
    REQUIRE(coded.has_value());
    std::vector<std::int32_t> dst(8);
    CHECK_EQ(testing::internal_failure_of([&] { decode_coded_array_into(*coded, View2D<std::int32_t>::contiguous(dst.data(), 2, 4)); }),
             std::string("decode_coded_array_into: destination is 2 x 4, the coded array 3 x 0"));
    // Unscanned framing is caught before any read past the end.
    std::vector<std::uint8_t> cut(coded->begin(), coded->end() - 2);
    CHECK_EQ(testing::internal_failure_of([&] { decode_coded_array_into(cut, View2D<std::int32_t>::contiguous(dst.data(), 3, 0)); }),
             std::string("read past the end: needed a range ending at 20, length is 18"));
}

TEST(decode_into_fills_a_strided_destination) {
    std::vector<std::int32_t> x(5 * 7);
    std::mt19937 rng(5);
    for (auto& v : x) v = static_cast<std::int32_t>(rng()) >> (rng() % 32);
    const auto coded = compress_residuals(View2D<const std::int32_t>::contiguous(x.data(), 5, 7));
    REQUIRE(coded.has_value());
    REQUIRE(scan_coded_array(*coded).has_value());
    // Rows 10 apart, in reverse order; the gaps stay untouched.
    std::vector<std::int32_t> dst(50, 12345);
    decode_coded_array_into(*coded, View2D<std::int32_t>(dst.data() + 40, 5, 7, -10, 1));
    for (std::size_t i = 0; i < 5; ++i)
        for (std::size_t j = 0; j < 10; ++j)
            CHECK_EQ(dst[40 - 10 * i + j], j < 7 ? x[7 * i + j] : 12345);
}

// Cut and altered coded arrays in buffers of their exact size: a
// sanitizer build reports any read outside them.
TEST(damaged_arrays_decode_or_fail_without_reading_outside) {
    std::mt19937 rng(11);
    for (int round = 0; round < 3000; ++round) {
        const std::size_t rows = rng() % 4, cols = rng() % 40;
        std::vector<std::int32_t> x(rows * cols);
        for (auto& v : x) v = static_cast<std::int32_t>(rng()) >> (rng() % 32);
        auto coded = compress_residuals(View2D<const std::int32_t>::contiguous(x.data(), rows, cols));
        REQUIRE(coded.has_value());
        std::vector<std::uint8_t> bytes = *coded;
        if (rng() % 2) bytes.resize(rng() % (bytes.size() + 1));
        for (int f = rng() % 4; f > 0 && !bytes.empty(); --f) bytes[rng() % bytes.size()] ^= std::uint8_t(1u << (rng() % 8));
        const std::vector<std::uint8_t> exact(bytes.begin(), bytes.end());
        const auto r = decompress_residuals(exact);
        if (r && bytes == *coded) CHECK(std::vector<std::int32_t>(r->data(), r->data() + r->size()) == x);
    }
}

// The row encoder writes inside the room it is given whatever k and samples
// it meets: a k smaller than the samples call for (what a row rewritten after
// its stats were taken looks like) or a room too small for the payload ends
// in no result, with nothing written past the room and its slack.
TEST(row_encoder_stays_in_its_room) {
    using namespace golomb_rice;
    std::mt19937 rng(29);
    for (simd::Isa isa : testing::variants()) {
        const simd::ScopedIsa forced(isa);
        for (int round = 0; round < 400; ++round) {
            const std::size_t count = rng() % 2 ? rng() % 700 : rng() % 20;
            std::vector<std::int32_t> x(count);
            const unsigned shift = rng() % 32;
            for (auto& v : x) v = static_cast<std::int32_t>(rng()) >> shift;
            if (count && rng() % 3 == 0) x[rng() % count] = INT32_MIN;
            const unsigned k = rng() % 3 ? rng() % 4 : rng() % 32;
            std::uint64_t bits = 0;
            for (std::int32_t v : x) bits += std::uint64_t{zigzag(v) >> k} + k + 1;
            const std::uint64_t exact = (bits + 7) / 8;
            // Payloads above a megabyte (a tiny k with an extreme sample) only
            // get a room that is too small for them.
            const std::uint64_t most = std::min<std::uint64_t>(exact, 1 << 20);
            const std::size_t room = rng() % 2 ? most : rng() % (most + 2);
            std::vector<std::uint8_t> out(room + BitWriter::kSlackBytes + 64, 0xA5);
            const auto n = encode_row(x.data(), count, k, out.data(), room);
            CHECK_EQ(n.has_value(), exact <= room);
            if (n) CHECK_EQ(*n, exact);
            for (std::size_t j = room + BitWriter::kSlackBytes; j < out.size(); ++j) CHECK_EQ(out[j], 0xA5);
        }
    }
}

// Every instruction-set variant of the row kernels gives the same stats,
// lengths, payload bytes and decoded samples, also for payloads that the
// encoder never writes (cut short, arbitrary bytes, any k byte).
TEST(row_kernel_variants_agree) {
    using namespace golomb_rice;
    const std::vector<simd::Isa> variants = testing::variants();
    const simd::ScopedIsa reference(simd::Isa::scalar);  // outside the variant loops
    std::mt19937 rng(17);
    for (int round = 0; round < 1500; ++round) {
        const std::size_t count = rng() % 3 == 0 ? rng() % 9 : rng() % 700;
        std::vector<std::int32_t> x(count);
        const unsigned shift = rng() % 33;
        for (auto& v : x) v = shift == 32 ? 0 : static_cast<std::int32_t>(rng()) >> shift;
        if (count && rng() % 4 == 0) x[rng() % count] = rng() % 2 ? INT32_MIN : INT32_MAX;

        const RowStats st = row_stats(x.data(), count);
        const unsigned k = rice_parameter(st, count);
        const std::uint64_t n = payload_bytes(x.data(), count, k);
        // The encoder codes into room of the bound: never short, and within
        // a quarter byte per sample of the exact length.
        const std::uint64_t bound = payload_bytes_bound(st, count, k);
        CHECK(bound >= n);
        CHECK(bound <= n + count / 4 + 1);
        std::vector<std::uint8_t> ref(n + BitWriter::kSlackBytes);
        CHECK(encode_row(x.data(), count, k, ref.data(), n) == n);
        ref.resize(n);
        for (simd::Isa isa : variants) {
            const simd::ScopedIsa forced(isa);
            const RowStats s2 = row_stats(x.data(), count);
            CHECK(s2.sum == st.sum && s2.max == st.max);
            CHECK_EQ(payload_bytes(x.data(), count, k), n);
            std::vector<std::uint8_t> out(n + BitWriter::kSlackBytes);
            CHECK(encode_row(x.data(), count, k, out.data(), n) == n);
            out.resize(n);
            CHECK(out == ref);
        }

        // Decoding: the payload as written, or damaged, with its own or another k.
        std::vector<std::uint8_t> payload = ref;
        unsigned kk = k;
        switch (rng() % 4) {
            case 0: break;
            case 1: payload.resize(rng() % (payload.size() + 1)); break;
            case 2: for (auto& b : payload) b = rng() % 3 == 0 ? 0 : static_cast<std::uint8_t>(rng()); break;
            case 3: kk = rng() % 256; break;
        }
        const std::size_t m = rng() % 2 ? count : rng() % 900;
        // The second row of a pair: another payload of the same sample count.
        std::vector<std::uint8_t> other(rng() % 200);
        for (auto& b : other) b = static_cast<std::uint8_t>(rng() >> (rng() % 8));
        const unsigned k2 = rng() % 40;
        std::vector<std::int32_t> want(m), want2(m);
        decode_row({payload.data(), payload.size(), kk}, want.data(), m);
        decode_row({other.data(), other.size(), k2}, want2.data(), m);
        if (kk == k && payload == ref && m == count) CHECK(want == x);
        for (simd::Isa isa : variants) {
            const simd::ScopedIsa forced(isa);
            std::vector<std::int32_t> got(m, 7), pa(m, 7), pb(m, 7);
            decode_row({payload.data(), payload.size(), kk}, got.data(), m);
            CHECK(got == want);
            decode_row_pair({payload.data(), payload.size(), kk}, pa.data(), {other.data(), other.size(), k2}, pb.data(),
                            m);
            CHECK(pa == want);
            CHECK(pb == want2);
        }
    }
}
