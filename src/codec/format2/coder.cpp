/*
 * Codes a 2-D int32 array into a version-2 container and back. Encoding cuts the array into a
 * grid, codes the blocks on the pool, then writes header, lengths and payloads from one thread in
 * grid order. Decoding takes two calls: read_header checks the framing and records where the block
 * section lies, and decode turns the section's lengths into offsets and rebuilds the blocks in
 * parallel. Both directions share one CallStop between the block tasks and the waiting thread, so
 * a stop request ends either of them with an Interrupted error.
 */
#include "codec/format2/coder.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "codec/format2/series_block.hpp"
#include "codec/pool/pool.hpp"
#include "core/bytes/cursor.hpp"
#include "core/bytes/le.hpp"
#include "core/bytes/writer.hpp"
#include "core/series/bits.hpp"

namespace morvex::format2 {
namespace {

// Goes through GeneralError, so the CodecError has kind Other and shows the text without the
// "Format error: " prefix that CodecError::format adds.
CodecError corrupt(std::string text) { return GeneralError::message("corrupt stream: " + std::move(text)); }

struct Grid {
    std::uint64_t rows, cols, br, bc, nbr, nbc;
    // Block counts round up, so the last row or column of blocks may be smaller but is never
    // empty: 10 rows in blocks of 8 give 2 block rows, the second 2 rows high. The sums are
    // 64-bit, so 32-bit dimensions cannot wrap them.
    Grid(std::uint64_t r, std::uint64_t c, std::uint64_t br_, std::uint64_t bc_)
        : rows(r), cols(c), br(br_), bc(bc_), nbr((r + br_ - 1) / br_), nbc((c + bc_ - 1) / bc_) {}
    std::uint64_t count() const { return nbr * nbc; }
    template <class T>
    View2D<T> block(View2D<T> a, std::uint64_t i) const {
        // Blocks are numbered row by row. With nbc = 3, block 5 is in block row 1 and block column
        // 2, so it starts at row br and column 2 * bc.
        const std::uint64_t r0 = i / nbc * br, c0 = i % nbc * bc;
        return a.sub(r0, c0, std::min(br, rows - r0), std::min(bc, cols - c0));
    }
};

// The calling thread polls while it waits for the blocks, when the caller gave a poll (a lone
// block then runs on the pool, so that the calling thread is free to poll).
WaitPoll wait_poll(CallStop& stop) { return stop.polled() ? WaitPoll{poll_while_waiting, &stop} : WaitPoll{}; }

// Maps 0, -1, 1, -2 to 0, 1, 2, 3, so values near zero of either sign give short varints. The
// right shift yields all ones for a negative v, which flips the doubled value: -3 becomes 5.
std::uint32_t zigzag32(std::int32_t v) {
    return (static_cast<std::uint32_t>(v) << 1) ^ static_cast<std::uint32_t>(v >> 31);
}

// Raw: u8 width w | i32 base | the samples as (x - base) mod 2^32 in w bits each, row-major.
void encode_raw(View2D<const std::int32_t> b, std::int32_t base, unsigned w, std::vector<std::uint8_t>& out) {
    out.push_back(static_cast<std::uint8_t>(BlockKind::Raw));
    out.push_back(static_cast<std::uint8_t>(w));
    ByteWriter(out).u32(static_cast<std::uint32_t>(base));
    series::BitOut bits(out);
    // The subtraction is done unsigned because hi - lo can exceed int32. From base INT32_MIN,
    // INT32_MAX gives 2^32 - 1, which still fits in w = 32 bits.
    for (std::size_t i = 0; i < b.rows; ++i)
        for (std::size_t j = 0; j < b.cols; ++j)
            bits.put(static_cast<std::uint32_t>(b(i, j)) - static_cast<std::uint32_t>(base), w);
    bits.finish();
}

struct BlockCode {
    std::vector<std::uint8_t> bytes;
    unsigned max_order = 0;
};

// Picks the smallest form: a constant if all samples agree, otherwise a series block unless raw is
// no larger. The block must hold at least one sample, since b(0, 0) seeds the range.
BlockCode encode_block(View2D<const std::int32_t> b) {
    BlockCode code;
    std::int32_t lo = b(0, 0), hi = lo;
    for (std::size_t i = 0; i < b.rows; ++i)
        for (std::size_t j = 0; j < b.cols; ++j) {
            lo = std::min(lo, b(i, j));
            hi = std::max(hi, b(i, j));
        }
    if (lo == hi) {
        code.bytes.push_back(static_cast<std::uint8_t>(BlockKind::Constant));
        ByteWriter(code.bytes).varint(zigzag32(lo));
        return code;
    }
    // Bits needed for the largest offset from lo: a range of -3 to 10 spans 13 and takes 4 bits.
    const unsigned w = static_cast<unsigned>(
        std::bit_width(static_cast<std::uint32_t>(hi) - static_cast<std::uint32_t>(lo)));
    // Exact size of the raw form, known without writing it: kind, width and 4 base bytes, then the
    // packed samples rounded up to a byte. 100 samples of 4 bits take 6 + 50 = 56 bytes.
    const std::uint64_t raw_size = 6 + (static_cast<std::uint64_t>(b.size()) * w + 7) / 8;
    encode_series_block(b, kDefaultWindowLog2, code.bytes, code.max_order);
    // A tie goes to raw. The series attempt has already filled both fields, so both are reset:
    // leftover bytes would precede the raw block, and a leftover order would raise the stream's
    // max order for predictors that were dropped.
    if (code.bytes.size() >= raw_size) {
        code.bytes.clear();
        code.max_order = 0;
        encode_raw(b, lo, w, code.bytes);
    }
    return code;
}

std::expected<void, std::string> decode_raw(std::span<const std::uint8_t> body, View2D<std::int32_t> out) {
    // body starts after the kind byte, so sizes in these messages add 1 to give the whole block's
    // length.
    if (body.size() < 5) return std::unexpected("raw block of " + std::to_string(body.size() + 1) + " bytes");
    const unsigned w = body[0];
    if (w > 32) return std::unexpected("raw sample width " + std::to_string(w));
    const std::uint32_t base = le::load_u32(&body[1]);
    const std::uint64_t need = 5 + (static_cast<std::uint64_t>(out.size()) * w + 7) / 8;
    // The size must match exactly, so a short block is refused before any sample is read and
    // trailing bytes are not silently ignored.
    if (body.size() != need)
        return std::unexpected("raw block of " + std::to_string(body.size() + 1) + " bytes, " +
                               std::to_string(need + 1) + " expected");
    series::BitIn bits(body.data() + 5, body.data() + body.size());
    for (std::size_t i = 0; i < out.rows; ++i) {
        std::int32_t* row = out.row(i);
        // Unsigned addition wraps mod 2^32 and so undoes the encoder's wrapped subtraction.
        for (std::size_t j = 0; j < out.cols; ++j)
            row[j] = static_cast<std::int32_t>(base + static_cast<std::uint32_t>(bits.bits(w)));
    }
    return {};
}

// Dispatches on the first payload byte. Errors come back as plain text because the block number is
// known only to decode, which adds it.
std::expected<void, std::string> decode_block(std::span<const std::uint8_t> payload, View2D<std::int32_t> out,
                                              unsigned max_order) {
    if (payload.empty()) return std::unexpected("empty block");
    const auto body = payload.subspan(1);
    switch (payload[0]) {
        case static_cast<std::uint8_t>(BlockKind::Raw): return decode_raw(body, out);
        case static_cast<std::uint8_t>(BlockKind::Constant): {
            ByteCursor c(body);
            const auto v = c.try_varint();
            // The bound must be tested before the cast below, which would otherwise drop the high
            // bits of an oversized varint and accept it as some other value.
            if (!v || *v > 0xFFFFFFFFu || c.remaining() != 0) return std::unexpected("corrupt constant block");
            const auto u = static_cast<std::uint32_t>(*v);
            // Inverse of zigzag32: the low bit selects an all-ones mask, so 5 gives 2 ^ 0xFFFFFFFF
            // = -3.
            const auto x = static_cast<std::int32_t>((u >> 1) ^ (0u - (u & 1)));
            for (std::size_t i = 0; i < out.rows; ++i) std::fill(out.row(i), out.row(i) + out.cols, x);
            return {};
        }
        case static_cast<std::uint8_t>(BlockKind::Series): return decode_series_block(body, out, max_order);
        // The reserved Image kind also ends here.
        default: return std::unexpected("unsupported block kind " + std::to_string(payload[0]));
    }
}

}  // namespace

// Sizes the columns for up to 8 rows first, then adds rows while the block stays within 2^20
// samples. A 12 x 1000000 array gets 8 x 131072 blocks; a 64 x 1000 array fits in one 64 x 1000
// block. Both arguments must be nonzero, since each result becomes a divisor.
std::pair<std::uint32_t, std::uint32_t> block_shape(std::uint64_t rows, std::uint64_t cols) {
    const std::uint64_t br0 = std::min<std::uint64_t>(rows, kLaneGroup);
    const std::uint64_t bc = std::min<std::uint64_t>(cols, kMaxBlockSamples / br0);
    const std::uint64_t br = std::min<std::uint64_t>(rows, kMaxBlockSamples / bc);
    return {static_cast<std::uint32_t>(br), static_cast<std::uint32_t>(bc)};
}

std::expected<std::vector<std::uint8_t>, CodecError> encode(View2D<const std::int32_t> data,
                                                            const EncodeSettings& settings) {
    const auto [br, bc] = block_shape(data.rows, data.cols);
    const Grid grid(data.rows, data.cols, br, bc);
    CallStop stop(settings.stop);
    auto blocks = parallel_map(grid.count(), [&](std::size_t i) -> std::expected<BlockCode, CodecError> {
        if (stop.poll()) return std::unexpected(GeneralError::interrupted());
        return encode_block(grid.block(data, i));
    }, wait_poll(stop));
    // Nothing has been written at this point, so a stopped call returns no partial stream.
    if (!blocks) return std::unexpected(blocks.error());
    unsigned max_order = 0;
    std::vector<std::uint8_t> lengths;
    std::uint64_t payload = 0;
    // The record's max order and the length table both precede the payloads, so every block has to
    // be coded before the first container byte is written.
    for (const auto& b : *blocks) {
        max_order = std::max(max_order, b.max_order);
        ByteWriter(lengths).varint(b.bytes.size());
        payload += b.bytes.size();
    }
    std::vector<std::uint8_t> out;
    // The fixed fields take 37 bytes, so 40 covers them and the vector need not grow while the
    // blocks are appended.
    out.reserve(40 + settings.quantizer_record.size() + lengths.size() + payload);
    ByteWriter w(out);
    w.bytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("MORV"), 4));
    w.u8(kVersion);
    w.u32(kRecordSize);
    w.u8(settings.flags);
    w.u8(settings.sample_type);
    w.u32(br);
    w.u32(bc);
    w.u8(static_cast<std::uint8_t>(max_order));
    w.u8(settings.quantizer_kind);
    w.u32(static_cast<std::uint32_t>(settings.quantizer_record.size()));
    w.bytes(settings.quantizer_record);
    w.u32(static_cast<std::uint32_t>(data.rows));
    w.u32(static_cast<std::uint32_t>(data.cols));
    w.u32(static_cast<std::uint32_t>(lengths.size() + payload));
    w.bytes(lengths);
    for (auto& b : *blocks) {
        w.bytes(b.bytes);
        // Swapping with an empty vector releases the block's memory as soon as it is copied;
        // clear() would keep the capacity until the end.
        std::vector<std::uint8_t>().swap(b.bytes);
    }
    return out;
}

// Checks each field before later ones depend on it. The first 5 bytes are only skipped, so the
// caller must have examined the magic and version already.
std::expected<Header, CodecError> read_header(std::span<const std::uint8_t> s) {
    ByteCursor c(s);
    const auto early = [&](std::size_t need) {
        return std::unexpected(CodecError::format("stream ends early: " + std::to_string(need) + " bytes needed, " +
                                                  std::to_string(s.size()) + " given"));
    };
    if (!c.try_take(5)) return early(5);
    const auto P = c.try_u32();
    if (!P) return early(9);
    if (*P < kRecordSize)
        return std::unexpected(corrupt("parameter record of " + std::to_string(*P) + " bytes, at least " +
                                       std::to_string(kRecordSize) + " needed"));
    const auto rec = c.try_take(*P);
    if (!rec) return early(9 + static_cast<std::size_t>(*P));
    Header h;
    // Only the first 11 record bytes are read. A longer record is accepted and its extra bytes are
    // ignored, as the cursor has moved past all P of them.
    h.record.flags = (*rec)[0];
    h.record.sample_type = (*rec)[1];
    h.record.block_rows = le::load_u32(&(*rec)[2]);
    h.record.block_cols = le::load_u32(&(*rec)[6]);
    h.record.max_order = (*rec)[10];
    if (h.record.flags & ~kKnownFlags)
        return std::unexpected(corrupt("unknown flags 0x" + std::to_string(h.record.flags)));
    // Widened to 64 bits so that the product of two u32 sizes cannot wrap and slip under the
    // limit.
    const std::uint64_t br = h.record.block_rows, bc = h.record.block_cols;
    if (br == 0 || bc == 0 || br * bc > kMaxBlockSamples)
        return std::unexpected(corrupt("block size (" + std::to_string(br) + ", " + std::to_string(bc) + ")"));
    if (h.record.max_order > 32)
        return std::unexpected(corrupt("prediction order " + std::to_string(h.record.max_order) + " above 32"));
    const auto kind = c.try_u8();
    if (!kind) return early(c.offset() + 1);
    if (*kind != 1 && *kind != 2) return std::unexpected(CodecError::format("unknown quantizer kind"));
    h.quantizer_kind = *kind;
    const auto q = c.try_u32_prefixed();
    if (!q) return early(c.offset() + 4);
    if (q->size() != (*kind == 1 ? 4u : 0u))
        return std::unexpected(corrupt("quantizer record of " + std::to_string(q->size()) + " bytes"));
    // Header keeps a span here, not a copy, so the stream's bytes must outlive it.
    h.quantizer_record = *q;
    const auto rows = c.try_u32();
    const auto cols = rows ? c.try_u32() : std::nullopt;
    if (!cols) return early(c.offset() + 8);
    if (*rows == 0 || *cols == 0)
        return std::unexpected(corrupt("shape (" + std::to_string(*rows) + ", " + std::to_string(*cols) + ")"));
    h.rows = *rows;
    h.cols = *cols;
    const std::size_t at = c.offset();
    const auto section = c.try_u32_prefixed();
    if (!section) {
        const auto L = c.try_u32();
        return early(at + 4 + (L ? *L : 0));
    }
    // Both section bounds count from the start of s, so decode must be given the same stream.
    h.section_offset = at + 4;
    h.section_end = c.offset();
    h.block_count = Grid(h.rows, h.cols, br, bc).count();
    // Every block takes at least one length byte and one payload byte: a grid the section cannot
    // hold is refused before anything is allocated for it.
    if (h.block_count > section->size() / 2)
        return std::unexpected(corrupt(std::to_string(h.block_count) + " blocks in a section of " +
                                       std::to_string(section->size()) + " bytes"));
    return h;
}

std::expected<void, CodecError> decode(std::span<const std::uint8_t> stream, const Header& h,
                                       View2D<std::int32_t> out, const StopHooks& hooks) {
    CallStop stop(hooks);
    const Grid grid(h.rows, h.cols, h.record.block_rows, h.record.block_cols);
    const auto section = stream.subspan(h.section_offset, h.section_end - h.section_offset);
    ByteCursor c(section);  // read_header checked that the section can hold the grid's blocks
    // One extra entry lets block i end at offsets[i + 1], the last block included. Lengths 3 and 5
    // give offsets 0, 3, 8.
    std::vector<std::size_t> offsets(grid.count() + 1);
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < grid.count(); ++i) {
        const auto len = c.try_varint();
        // Bounding each length by the section size also keeps the 64-bit total from wrapping, as
        // the grid has at most half as many blocks as the section has bytes.
        if (!len || *len > section.size())
            return std::unexpected(corrupt("block " + std::to_string(i) + ": bad length"));
        offsets[i] = static_cast<std::size_t>(total);
        total += *len;
    }
    // The cursor now stands at the first payload, so the lengths must add up to exactly the bytes
    // left. This is what keeps the subspans taken by the tasks below in range.
    if (total != c.remaining())
        return std::unexpected(corrupt("blocks of " + std::to_string(total) + " bytes in " +
                                       std::to_string(c.remaining())));
    offsets[grid.count()] = static_cast<std::size_t>(total);
    const auto payloads = section.subspan(c.offset());
    // Each task writes only its own rectangle of out, so the tasks need no locking. The int result
    // carries no information. If a block fails or the call is stopped, out may already be partly
    // overwritten.
    auto done = parallel_map(grid.count(), [&](std::size_t i) -> std::expected<int, CodecError> {
        if (stop.poll()) return std::unexpected(GeneralError::interrupted());
        auto r = decode_block(payloads.subspan(offsets[i], offsets[i + 1] - offsets[i]), grid.block(out, i),
                              h.record.max_order);
        if (!r) return std::unexpected(corrupt("block " + std::to_string(i) + ": " + r.error()));
        return 0;
    }, wait_poll(stop));
    if (!done) return std::unexpected(done.error());
    return {};
}

}  // namespace morvex::format2
