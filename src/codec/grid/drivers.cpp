#include "codec/grid/drivers.hpp"


#include <cstring>
#include <limits>
#include <string>

#ifdef __linux__
#include <sys/mman.h>
#endif

#include "codec/blocks/blocks.hpp"
#include "codec/grid/grid.hpp"
#include "codec/pool/pool.hpp"
#include "codec/pool/stop.hpp"
#include "core/bytes/cursor.hpp"
#include "core/bytes/le.hpp"
#include "core/failure.hpp"
#include "core/try.hpp"

namespace morvex {
namespace {

constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();

std::string decimal(unsigned __int128 v) {
    std::string s;
    do {
        s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    } while (v != 0);
    return s;
}

// The payloads of the records after the count, read on the calling thread
// once the count matched the grid.
std::expected<std::vector<std::span<const std::uint8_t>>, GeneralError> read_records(ByteCursor& c,
                                                                                     std::uint64_t count) {
    // Every record takes at least its 4-byte length field, so a count the section cannot hold ends
    // where reading its records would, before a list of that many payloads is allocated.
    if (count > c.remaining() / 4) return std::unexpected(GeneralError::io_eof());
    std::vector<std::span<const std::uint8_t>> payloads;
    payloads.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        const auto payload = c.try_u32_prefixed();
        if (!payload) return std::unexpected(GeneralError::io_eof());
        payloads.push_back(*payload);
    }
    return payloads;
}

struct Done {};


}  // namespace

std::uint64_t BlockSection::size() const {
    std::uint64_t n = 4;
    for (const auto& r : records) n += r.size();
    return n;
}

namespace {

// Writes the count and the records; with `owned`, frees each record of it
// once copied (owned is the same list as records).
void write_section(const std::vector<std::vector<std::uint8_t>>& records, std::uint8_t* out,
                   std::vector<std::vector<std::uint8_t>>* owned) {
    le::store_u32(out, static_cast<std::uint32_t>(records.size()));
    out += 4;
    std::uint64_t total = 0;
    for (const auto& r : records) total += r.size();
    if (records.size() < 2 || total < (std::uint64_t{8} << 20)) {
        for (const auto& r : records) {
            std::memcpy(out, r.data(), r.size());
            out += r.size();
            if (owned) std::vector<std::uint8_t>().swap((*owned)[&r - records.data()]);
        }
        return;
    }
    // A large section is copied by the pool, record by record at its offset,
    // so the copy and the first touch of the output pages run in parallel.
    std::vector<std::uint8_t*> at(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        at[i] = out;
        out += records[i].size();
    }
    (void)parallel_map(records.size(), [&](std::size_t i) -> std::expected<Done, GeneralError> {
        std::memcpy(at[i], records[i].data(), records[i].size());
        if (owned) std::vector<std::uint8_t>().swap((*owned)[i]);
        return Done{};
    });
}

}  // namespace

void BlockSection::write(std::uint8_t* out) const { write_section(records, out, nullptr); }

void BlockSection::write_and_release(std::uint8_t* out) { write_section(records, out, &records); }

void advise_huge_pages(void* p, std::size_t bytes) {
#ifdef __linux__
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    if (bytes < 2 * kHuge) return;
    const auto begin = (reinterpret_cast<std::uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(kHuge - 1);
    if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)p;
    (void)bytes;
#endif
}

std::vector<std::uint8_t> BlockSection::bytes() const {
    std::vector<std::uint8_t> b(size());
    write(b.data());
    return b;
}

namespace {

// The checks of the encode driver before it codes a block.
std::expected<BlockGrid, GeneralError> encode_grid_of(std::uint64_t rows, std::uint64_t cols,
                                                      const CodecParams& params) {
    if (rows == 0 || cols == 0) return std::unexpected(GeneralError::message("Empty data: expected non-empty input"));
    const BlockGrid grid(rows, cols, params.block_rows, params.block_cols);
    if (grid.count() > kMax32)
        return std::unexpected(GeneralError::message("the array has " + decimal(grid.count()) +
                                                     " blocks, more than the block section's 32-bit count can hold"));
    return grid;
}

// A single block costing at most this many sample x (order + 8) steps runs
// on the calling thread, polls or not: some 10 ms of work.
constexpr std::uint64_t kInlineWork = std::uint64_t{1} << 24;

// What the calling thread runs while the blocks are coded: the call's poll,
// unless it has none or its only block is short enough to run on the
// calling thread between two polls. A longer single block then runs on the
// pool (parallel_map), the calling thread polling meanwhile.
WaitPoll wait_poll(const CodecConfig& config, const BlockGrid& grid) {
    CallStop* stop = config.stop;
    if (stop == nullptr || !stop->polled() || grid.count() == 0) return {};
    if (grid.count() == 1) {
        const BlockExtent e = grid.extent(0);
        const auto work = static_cast<unsigned __int128>(e.h) * e.w * (config.shared_params->order + 8);
        if (work <= kInlineWork) return {};
    }
    return {poll_while_waiting, stop};
}

// Whether a block task must stop before it starts; the calling thread also
// polls here between the blocks it codes itself.
bool stop_before_block(const CodecConfig& config) { return config.stop != nullptr && config.stop->poll(); }

// The encode driver over any sample type T: encode(view, record) appends
// the payload of one block view to its record.
template <class T, class Encode>
std::expected<BlockSection, GeneralError> encode_grid(const CodecConfig& config, View2D<const T> data, Encode encode) {
    const CodecParams& params = *config.shared_params;
    MORVEX_TRY_ASSIGN(const BlockGrid grid, encode_grid_of(data.rows, data.cols, params));
    const auto count = static_cast<std::uint64_t>(grid.count());

    auto records = parallel_map(count, [&](std::size_t i) -> std::expected<std::vector<std::uint8_t>, GeneralError> {
        if (stop_before_block(config)) return std::unexpected(GeneralError::interrupted());
        const BlockExtent e = grid.extent(i);
        std::vector<std::uint8_t> record(4);
        MORVEX_TRY(encode(data.sub(e.r0, e.c0, e.h, e.w), record));
        const std::uint64_t n = record.size() - 4;
        if (n > kMax32)
            return std::unexpected(GeneralError::message("block payload of " + std::to_string(n) +
                                                         " bytes does not fit its 32-bit length field"));
        le::store_u32(record.data(), static_cast<std::uint32_t>(n));
        return record;
    }, wait_poll(config, grid));
    MORVEX_TRY(records);
    return BlockSection{std::move(*records)};
}

}  // namespace

std::expected<BlockSection, GeneralError> encode_blocks(const CodecConfig& config, View2D<const std::int32_t> data) {
    const CodecParams& params = *config.shared_params;
    return encode_grid(config, data, [&](View2D<const std::int32_t> block, std::vector<std::uint8_t>& record) {
        return encode_block_append(block, params, record, config.stop);
    });
}

std::expected<BlockSection, GeneralError> encode_blocks(const CodecConfig& config, View2D<const double> data,
                                                        const UniformQuantizer& quantizer) {
    const CodecParams& params = *config.shared_params;
    return encode_grid(config, data, [&](View2D<const double> block, std::vector<std::uint8_t>& record) {
        return encode_block_append(block, quantizer, params, record, config.stop);
    });
}

std::expected<BlockSection, GeneralError> encode_blocks(const CodecConfig& config, View2D<const float> data,
                                                        const UniformQuantizer& quantizer) {
    const CodecParams& params = *config.shared_params;
    return encode_grid(config, data, [&](View2D<const float> block, std::vector<std::uint8_t>& record) {
        return encode_block_append(block, quantizer, params, record, config.stop);
    });
}

template <NarrowSample T>
std::expected<BlockSection, GeneralError> encode_blocks(const CodecConfig& config, View2D<const T> data) {
    const CodecParams& params = *config.shared_params;
    return encode_grid(config, data, [&](View2D<const T> block, std::vector<std::uint8_t>& record) {
        return encode_block_append(block, params, record, config.stop);
    });
}

template std::expected<BlockSection, GeneralError> encode_blocks(const CodecConfig&, View2D<const std::int8_t>);
template std::expected<BlockSection, GeneralError> encode_blocks(const CodecConfig&, View2D<const std::uint8_t>);
template std::expected<BlockSection, GeneralError> encode_blocks(const CodecConfig&, View2D<const std::int16_t>);
template std::expected<BlockSection, GeneralError> encode_blocks(const CodecConfig&, View2D<const std::uint16_t>);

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
    ByteCursor c(section);
    const auto b = c.try_u32();
    if (!b) return std::unexpected(GeneralError::io_eof());
    if (*b != grid.count())
        return std::unexpected(GeneralError::message("Block-count mismatch (stream " + std::to_string(*b) +
                                                     ", expected " + decimal(grid.count()) + ")"));
    MORVEX_TRY_ASSIGN(auto payloads, read_records(c, *b));
    return Prepared{grid, std::move(payloads)};
}

template <class T, class... Q>
std::expected<void, GeneralError> decode_prepared(const CodecConfig& config, const Prepared& prep, View2D<T> out,
                                                  const Q&... quantizer) {
    const CodecParams& params = *config.shared_params;
    // With several workers the tasks go down the block columns: threads that start together then
    // write different block rows, so their first writes to a fresh result (page faults, each zeroing
    // a huge page that spans the whole width) fall in different pages instead of queueing on one.
    // The output is the same in any order, and which of several damaged blocks reports its error
    // already depends on timing there; one thread keeps the row-major order, so it reports the
    // first damaged block. 4000 x 8000 in 1000 x 1000 blocks, bench_codec: 8 threads +11 %,
    // 4 threads +5 %.
    const std::size_t n_r = prep.grid.band_rows(), n_c = prep.grid.band_cols();
    const bool down_columns = global_pool_size() > 1;
    MORVEX_TRY(parallel_map(prep.payloads.size(), [&](std::size_t k) -> std::expected<Done, GeneralError> {
        if (stop_before_block(config)) return std::unexpected(GeneralError::interrupted());
        const std::size_t i = down_columns ? (k % n_r) * n_c + k / n_r : k;
        const BlockExtent e = prep.grid.extent(i);
        MORVEX_TRY(decode_block_into(prep.payloads[i], params, quantizer..., out.sub(e.r0, e.c0, e.h, e.w),
                                     config.stop));
        return Done{};
    }, wait_poll(config, prep.grid)));
    return {};
}


// Into the caller's output: the steps that need no output come first.
template <class T, class... Q>
std::expected<void, GeneralError> decode_into(const CodecConfig& config, std::span<const std::uint8_t> section,
                                              View2D<T> out, const Q&... quantizer) {
    if (!out.rows_contiguous()) fail("decode_blocks_into: the output's rows must be contiguous");
    MORVEX_TRY_ASSIGN(const Prepared prep, prepare(*config.shared_params, section, out.rows, out.cols));
    return decode_prepared(config, prep, out, quantizer...);
}

// Into a new array, allocated only once the block count matched the grid.
// It is not zero-filled first: the blocks tile it, so every sample is
// written, and after a failure the array is dropped unread.
template <class T, class... Q>
std::expected<Array2D<T>, GeneralError> decode_new(const CodecConfig& config, std::span<const std::uint8_t> section,
                                                   std::uint64_t rows, std::uint64_t cols, const Q&... quantizer) {
    MORVEX_TRY_ASSIGN(const Prepared prep, prepare(*config.shared_params, section, rows, cols));
    Array2D<T> out = Array2D<T>::uninitialized(rows, cols);
    advise_huge_pages(out.data(), out.size() * sizeof(T));
    MORVEX_TRY(decode_prepared(config, prep, out.view(), quantizer...));
    return out;
}

}  // namespace

std::expected<std::uint64_t, GeneralError> block_section_bound(std::uint64_t rows, std::uint64_t cols,
                                                               const CodecParams& params) {
    MORVEX_TRY_ASSIGN(const BlockGrid grid, encode_grid_of(rows, cols, params));
    const std::uint64_t nr = grid.band_rows(), nc = grid.band_cols();
    const std::uint64_t br = params.block_rows, bc = params.block_cols;
    const std::uint64_t last_h = rows - (nr - 1) * br, last_w = cols - (nc - 1) * bc;
    const auto record = [&](std::uint64_t h, std::uint64_t w) {
        return static_cast<unsigned __int128>(4 + block_payload_bound(h, w, params));
    };
    // Full blocks, the right edge band, the bottom edge band and the corner.
    const unsigned __int128 total = 4 + record(br, bc) * (nr - 1) * (nc - 1) + record(br, last_w) * (nr - 1) +
                                    record(last_h, bc) * (nc - 1) + record(last_h, last_w);
    return total > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(total);
}

std::expected<void, GeneralError> decode_blocks_into(const CodecConfig& config, std::span<const std::uint8_t> section,
                                                     View2D<std::int32_t> out) {
    return decode_into(config, section, out);
}

std::expected<void, GeneralError> decode_blocks_into(const CodecConfig& config, std::span<const std::uint8_t> section,
                                                     const UniformQuantizer& quantizer, View2D<double> out) {
    return decode_into(config, section, out, quantizer);
}

std::expected<void, GeneralError> decode_blocks_into(const CodecConfig& config, std::span<const std::uint8_t> section,
                                                     const UniformQuantizer& quantizer, View2D<float> out) {
    return decode_into(config, section, out, quantizer);
}

template <NarrowSample T>
std::expected<void, GeneralError> decode_blocks_into(const CodecConfig& config, std::span<const std::uint8_t> section,
                                                     View2D<T> out) {
    return decode_into(config, section, out);
}

template std::expected<void, GeneralError> decode_blocks_into(const CodecConfig&, std::span<const std::uint8_t>,
                                                              View2D<std::int8_t>);
template std::expected<void, GeneralError> decode_blocks_into(const CodecConfig&, std::span<const std::uint8_t>,
                                                              View2D<std::uint8_t>);
template std::expected<void, GeneralError> decode_blocks_into(const CodecConfig&, std::span<const std::uint8_t>,
                                                              View2D<std::int16_t>);
template std::expected<void, GeneralError> decode_blocks_into(const CodecConfig&, std::span<const std::uint8_t>,
                                                              View2D<std::uint16_t>);

std::expected<Array2D<std::int32_t>, GeneralError> decode_blocks(const CodecConfig& config,
                                                                 std::span<const std::uint8_t> section,
                                                                 std::uint64_t rows, std::uint64_t cols) {
    return decode_new<std::int32_t>(config, section, rows, cols);
}

std::expected<Array2D<double>, GeneralError> decode_blocks(const CodecConfig& config,
                                                          std::span<const std::uint8_t> section, std::uint64_t rows,
                                                          std::uint64_t cols, const UniformQuantizer& quantizer) {
    return decode_new<double>(config, section, rows, cols, quantizer);
}

}  // namespace morvex
