#include "codec/lossless/drivers.hpp"

#include <sys/mman.h>

#include <cstring>
#include <limits>
#include <string>

#include "codec/blocks/blocks.hpp"
#include "codec/lossless/grid.hpp"
#include "codec/params/pool.hpp"

namespace morvex {
namespace {

constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();

std::uint32_t get_u32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

void put_u32(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::string decimal(unsigned __int128 v) {
    std::string s;
    do {
        s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    } while (v != 0);
    return s;
}

// The payloads of a section, read on the calling thread after the count check.
std::expected<std::vector<std::span<const std::uint8_t>>, GeneralError> read_records(
    std::span<const std::uint8_t> section, std::uint64_t count) {
    // Every record takes at least its 4-byte length field, so a count the section cannot hold ends
    // where reading its records would, before a list of that many payloads is allocated.
    if (count > (section.size() - 4) / 4) return std::unexpected(GeneralError::io_eof());
    std::vector<std::span<const std::uint8_t>> payloads;
    payloads.reserve(count);
    std::size_t pos = 4;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (section.size() - pos < 4) return std::unexpected(GeneralError::io_eof());
        const std::size_t n = get_u32(&section[pos]);
        pos += 4;
        if (section.size() - pos < n) return std::unexpected(GeneralError::io_eof());
        payloads.push_back(section.subspan(pos, n));
        pos += n;
    }
    return payloads;
}

struct Done {};

// Asks for transparent huge pages on the 2 MiB-aligned interior of a large fresh allocation, before
// anything touches it. The blocks fill the decoded array on first touch, and in a virtual machine a
// 4 KiB page fault costs microseconds, about as much as decoding the samples on that page; 2 MiB pages
// take 512 times fewer faults. Advice only: where the system refuses it nothing changes.
void advise_huge_pages(void* data, std::size_t bytes) {
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    if (bytes < 4 * kHuge) return;
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t lo = (begin + kHuge - 1) & ~(kHuge - 1), hi = (begin + bytes) & ~(kHuge - 1);
    if (hi > lo) ::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
}

}  // namespace

std::uint64_t BlockSection::size() const {
    std::uint64_t n = 4;
    for (const auto& r : records) n += r.size();
    return n;
}

void BlockSection::write(std::uint8_t* out) const {
    put_u32(out, records.size());
    out += 4;
    for (const auto& r : records) {
        std::memcpy(out, r.data(), r.size());
        out += r.size();
    }
}

std::vector<std::uint8_t> BlockSection::bytes() const {
    std::vector<std::uint8_t> b(size());
    write(b.data());
    return b;
}

std::expected<BlockSection, GeneralError> encode_blocks(const CodecConfig& config, View2D<const std::int32_t> data) {
    if (data.rows == 0 || data.cols == 0)
        return std::unexpected(GeneralError::message("Empty data: expected non-empty input"));
    const CodecParams& params = *config.shared_params;
    const BlockGrid grid(data.rows, data.cols, params.block_rows, params.block_cols);
    if (grid.count() > kMax32)
        return std::unexpected(GeneralError::message("the array has " + decimal(grid.count()) +
                                                     " blocks, more than the block section's 32-bit count can hold"));
    const auto count = static_cast<std::uint64_t>(grid.count());

    auto records = parallel_map(count, [&](std::size_t i) -> std::expected<std::vector<std::uint8_t>, GeneralError> {
        const BlockExtent e = grid.extent(i);
        std::vector<std::uint8_t> record(4);
        if (auto r = encode_block_append(data.sub(e.r0, e.c0, e.h, e.w), params, record); !r)
            return std::unexpected(r.error());
        const std::uint64_t n = record.size() - 4;
        if (n > kMax32)
            return std::unexpected(GeneralError::message("block payload of " + std::to_string(n) +
                                                         " bytes does not fit its 32-bit length field"));
        put_u32(record.data(), n);
        return record;
    });
    if (!records) return std::unexpected(std::move(records).error());
    return BlockSection{std::move(*records)};
}

namespace {

// The decode steps that need no output: the grid, the block count, and the
// records read one after the other on the calling thread.
struct Prepared {
    BlockGrid grid;
    std::vector<std::span<const std::uint8_t>> payloads;
};

std::expected<Prepared, GeneralError> prepare(const CodecParams& params, std::span<const std::uint8_t> section,
                                              std::uint64_t rows, std::uint64_t cols) {
    const BlockGrid grid(rows, cols, params.block_rows, params.block_cols);
    if (section.size() < 4) return std::unexpected(GeneralError::io_eof());
    const std::uint64_t b = get_u32(section.data());
    if (b != grid.count())
        return std::unexpected(GeneralError::message("Block-count mismatch (stream " + std::to_string(b) +
                                                     ", expected " + decimal(grid.count()) + ")"));
    auto payloads = read_records(section, b);
    if (!payloads) return std::unexpected(std::move(payloads).error());
    return Prepared{grid, std::move(*payloads)};
}

std::expected<void, GeneralError> decode_prepared(const CodecParams& params, const Prepared& prep,
                                                  View2D<std::int32_t> out) {
    auto done = parallel_map(prep.payloads.size(), [&](std::size_t i) -> std::expected<Done, GeneralError> {
        const BlockExtent e = prep.grid.extent(i);
        if (auto r = decode_block_into(prep.payloads[i], params, out.sub(e.r0, e.c0, e.h, e.w)); !r)
            return std::unexpected(r.error());
        return Done{};
    });
    if (!done) return std::unexpected(std::move(done).error());
    return {};
}

}  // namespace

std::expected<void, GeneralError> decode_blocks_into(const CodecConfig& config, std::span<const std::uint8_t> section,
                                                     std::uint64_t rows, std::uint64_t cols, View2D<std::int32_t> out) {
    const CodecParams& params = *config.shared_params;
    auto prep = prepare(params, section, rows, cols);
    if (!prep) return std::unexpected(std::move(prep).error());
    return decode_prepared(params, *prep, out);
}

std::expected<Array2D<std::int32_t>, GeneralError> decode_blocks(const CodecConfig& config,
                                                                 std::span<const std::uint8_t> section,
                                                                 std::uint64_t rows, std::uint64_t cols) {
    // The output is allocated only once the block count matched the grid.
    const CodecParams& params = *config.shared_params;
    auto prep = prepare(params, section, rows, cols);
    if (!prep) return std::unexpected(std::move(prep).error());
    Array2D<std::int32_t> out(rows, cols);
    advise_huge_pages(out.data(), out.size() * sizeof(std::int32_t));
    if (auto r = decode_prepared(params, *prep, out.view()); !r) return std::unexpected(r.error());
    return out;
}

}  // namespace morvex
