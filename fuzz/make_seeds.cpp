// Writes the seed inputs of the fuzz targets, made by the encoder itself:
//   <dir>/stream/       streams of small arrays with several parameter sets
//   <dir>/coded_array/  coded arrays (one leading prefix-length byte each)
//   <dir>/roundtrip/    parameter and sample bytes for the round-trip target
//   <dir>/format2/      the chunk streams again in stream format 2 (also in chunk/)
//   <dir>/chunk/        chunk streams with trailers: every sample type, the
//                       layouts, missing values
//   <dir>/trailer/      the same streams, and each with its trailer rewritten
//                       as version 1 (fuzz/run.sh adds the golden streams)
//   <dir>/capi/         the same arrays through libmorvex, each with other
//                       settings (format, checksum, layout, coding parameters),
//                       and uint32 samples above 2^31
// Usage: morvex_fuzz_seeds <dir>. Seeds are regenerated at CI time, never
// committed; each is a few KB at most.
#include <bit>
#include <cstdio>
#include <cstring>
#include <limits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "chunks/chunk.hpp"
#include "codec/coder.hpp"
#include "core/entropy/coded_array.hpp"
#include "morvex.h"

namespace {

using namespace morvex;
namespace fs = std::filesystem;

void write(const fs::path& dir, const std::string& name, const std::vector<std::uint8_t>& bytes) {
    fs::create_directories(dir);
    std::ofstream f(dir / name, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!f) {
        std::fprintf(stderr, "cannot write %s\n", (dir / name).c_str());
        std::exit(1);
    }
}

// A recording-like array: a slow wave per row, an offset per row, a little
// noise, from a fixed linear congruential generator.
Array2D<std::int32_t> sensor(std::size_t rows, std::size_t cols, std::uint32_t seed) {
    Array2D<std::int32_t> a(rows, cols);
    std::uint32_t s = seed;
    for (std::size_t i = 0; i < rows; ++i) {
        const auto offset = static_cast<std::int32_t>(i * 977 % 3001) - 1500;
        for (std::size_t j = 0; j < cols; ++j) {
            s = s * 1664525u + 1013904223u;
            const auto noise = static_cast<std::int32_t>(s >> 27) - 16;
            const auto wave = static_cast<std::int32_t>((static_cast<std::int64_t>(j) * 37 + i * 11) % 200) - 100;
            a(i, j) = offset + 20 * wave + noise;
        }
    }
    return a;
}

// The stream libmorvex writes for `raw`, with the settings of `variant`.
void write_capi(const fs::path& dir, const std::string& name, int type, const void* raw,
                const std::vector<std::uint64_t>& dims, unsigned variant) {
    morvex_ctx* ctx = morvex_ctx_create();
    const auto set = [&](int key, std::int64_t v) {
        if (morvex_set_param(ctx, key, v) != MORVEX_OK) {
            std::fprintf(stderr, "morvex_set_param %d: %s\n", key, morvex_last_error());
            std::exit(1);
        }
    };
    if (type == MORVEX_FLOAT32 || type == MORVEX_FLOAT64) morvex_set_param_real(ctx, MORVEX_PARAM_STEP, 0.25);
    switch (variant % 5) {
        case 1: set(MORVEX_PARAM_CHECKSUM, 0); break;
        case 2: set(MORVEX_PARAM_FORMAT_VERSION, 2); break;
        case 3: set(MORVEX_PARAM_BLOCK_ROWS, 8), set(MORVEX_PARAM_BLOCK_COLS, 8), set(MORVEX_PARAM_LEVELS, 0),
                set(MORVEX_PARAM_ORDER, 3); break;
        case 4: set(MORVEX_PARAM_LAYOUT, MORVEX_LAYOUT_PLAIN), set(MORVEX_PARAM_LEVELS, 2); break;
        default: break;
    }
    void* stream = nullptr;
    std::size_t n = 0;
    if (morvex_encode_alloc(ctx, type, raw, dims.size(), dims.data(), nullptr, &stream, &n) != MORVEX_OK) {
        std::fprintf(stderr, "morvex_encode %s: %s\n", name.c_str(), morvex_last_error());
        std::exit(1);
    }
    const auto* p = static_cast<const std::uint8_t*>(stream);
    write(dir, name, std::vector<std::uint8_t>(p, p + n));
    morvex_free(stream);
    morvex_ctx_free(ctx);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <dir>\n", argv[0]);
        return 2;
    }
    const fs::path root(argv[1]);
    std::size_t count = 0;

    // Streams: the parameter sets of the golden streams, a few shapes.
    struct Set {
        const char* name;
        std::uint64_t br, bc, levels, order;
        std::optional<float> step;
    };
    const Set sets[] = {
        {"default", 1000, 1000, 1, 1, {}},   {"levels0", 1000, 1000, 0, 1, {}}, {"levels3_order4", 1000, 1000, 3, 4, {}},
        {"block7x13", 7, 13, 1, 1, {}},      {"block1x1", 1, 1, 1, 0, {}},      {"order0", 8, 8, 2, 0, {}},
        {"uniform0.1", 1000, 1000, 1, 1, 0.1f}, {"uniform_block5x6", 5, 6, 2, 3, 0.5f},
    };
    const std::pair<std::size_t, std::size_t> shapes[] = {{1, 1}, {5, 7}, {17, 23}, {2, 40}};
    for (const Set& s : sets) {
        for (auto [r, c] : shapes) {
            if (s.br * s.bc == 1 && r * c > 40) continue;  // one block per sample: keep the seed small
            const Array2D<std::int32_t> a = sensor(r, c, static_cast<std::uint32_t>(r * 131 + c));
            const CodecParams params = CodecParams::for_encoder(s.br, s.bc, s.levels, s.order);
            auto stream = [&] {
                if (!s.step) return encode_stream(a.view(), params);
                // Samples a little off the step's multiples, quantized by the coder.
                Array2D<double> x(r, c);
                for (std::size_t k = 0; k < x.size(); ++k) x.data()[k] = (a.data()[k] + 0.3) * *s.step;
                return encode_stream(std::as_const(x).view(), *s.step, params);
            }();
            if (!stream) {
                std::fprintf(stderr, "encode failed: %s\n", stream.error().display().c_str());
                return 1;
            }
            write(root / "stream", std::string(s.name) + "_" + std::to_string(r) + "x" + std::to_string(c),
                  std::move(*stream).to_vector());
            ++count;
        }
    }

    // Coded arrays, from the encoder; the leading byte asks for a prefix.
    std::vector<Array2D<std::int32_t>> arrays;
    arrays.push_back(sensor(3, 5, 1));
    arrays.push_back(sensor(1, 64, 2));
    arrays.push_back(Array2D<std::int32_t>(0, 0));
    arrays.push_back(Array2D<std::int32_t>(2, 0));
    arrays.push_back(Array2D<std::int32_t>(4, 1));
    {
        Array2D<std::int32_t> e(2, 3);
        const std::int32_t v[6] = {INT32_MIN, INT32_MAX, 0, -1, 1, 1 << 29};
        std::copy(v, v + 6, e.data());
        arrays.push_back(std::move(e));
    }
    for (std::size_t k = 0; k < arrays.size(); ++k) {
        auto coded = compress_residuals(std::as_const(arrays[k]).view());
        if (!coded) return 1;
        coded->insert(coded->begin(), static_cast<std::uint8_t>(k * 7));
        write(root / "coded_array", "array" + std::to_string(k), *coded);
        ++count;
    }

    // Round trip: flags (1 uniform, 2 any step bits, 4 column-major input, 8
    // decode into a view, 16 a column-major one), rows, cols, block rows,
    // block cols, levels, order, then the step and the samples.
    const std::vector<std::vector<std::uint8_t>> trips = {
        {0, 4, 5, 255, 255, 1, 1, 2, 10, 2, 20, 0, 0, 1, 0},
        {0, 9, 9, 2, 3, 3, 4, 4, 1, 2, 3, 4, 0, 0, 1, 0, 2, 100},
        {0, 0, 39, 63, 0, 255, 255},
        {1, 6, 6, 254, 254, 1, 1, 0, 5, 1, 1, 2, 3, 4, 5, 6, 7, 8},
        {3, 3, 3, 1, 1, 0, 0, 0xCD, 0xCC, 0xCC, 0x3D, 0, 7, 1, 0, 0, 0, 0, 0, 0xF8, 0x7F},
        {28, 7, 5, 2, 3, 2, 2, 4, 1, 0, 3, 200, 2, 7, 1, 9, 0, 0, 1},
        {29, 9, 4, 3, 2, 1, 1, 7, 0, 11, 0, 200, 2, 1, 3, 3, 3, 2, 0, 5},
        {9, 5, 6, 1, 2, 1, 0, 40, 1, 7, 0, 3, 250, 2, 9, 1, 1, 4, 0, 2},
    };
    for (std::size_t k = 0; k < trips.size(); ++k) write(root / "roundtrip", "trip" + std::to_string(k), trips[k]), ++count;

    // Chunks: small arrays of each sample type in the shapes that pick each layout; the float
    // ones with NaN, infinities and a NaN payload.
    const std::vector<std::vector<std::uint64_t>> chunk_shapes = {{5, 7}, {300}, {2, 200}, {200, 2}, {2, 3, 4}, {3, 1500}};
    for (std::uint8_t code = 1; code <= 8; ++code) {
        const SampleType type = *sample_type_from_code(code);
        for (const auto& dims : chunk_shapes) {
            std::size_t n = 1;
            for (auto d : dims) n *= d;
            std::vector<std::uint8_t> raw(n * sample_size(type));
            const Array2D<std::int32_t> src = sensor(1, n, code * 31u + static_cast<std::uint32_t>(n));
            for (std::size_t k = 0; k < n; ++k) {
                const std::int32_t v = src.data()[k] & (sample_size(type) == 1 ? 0x7F : 0x7FFF);
                if (type == SampleType::Float32) {
                    float f = static_cast<float>(v) * 0.25f;
                    if (k % 11 == 3) f = k % 2 ? std::numeric_limits<float>::infinity() : std::bit_cast<float>(0x7FC00123u);
                    std::memcpy(&raw[k * 4], &f, 4);
                } else if (type == SampleType::Float64) {
                    double f = v * 0.25;
                    if (k % 13 == 5) f = std::numeric_limits<double>::quiet_NaN();
                    std::memcpy(&raw[k * 8], &f, 8);
                } else {
                    std::memcpy(&raw[k * sample_size(type)], &v, sample_size(type));  // little-endian
                }
            }
            std::vector<std::int64_t> strides(dims.size());
            std::int64_t stride = static_cast<std::int64_t>(sample_size(type));
            for (std::size_t k = dims.size(); k-- > 0;) {
                strides[k] = stride;
                stride *= static_cast<std::int64_t>(dims[k]);
            }
            ChunkSettings settings;
            settings.block_rows = 16;
            settings.block_cols = 16;
            if (is_float(type)) settings.step = 0.25;
            auto chunk = encode_chunk({raw.data(), type, dims, strides}, settings);
            if (!chunk) {
                std::fprintf(stderr, "chunk encode failed: %s\n", chunk.error().display().c_str());
                return 1;
            }
            const std::string name = std::string(sample_type_name(type)) + "_shape" + std::to_string(&dims - chunk_shapes.data());
            std::vector<std::uint8_t> bytes = chunk->bytes();
            write(root / "chunk", name, bytes);
            write(root / "trailer", name + "_trailer2", bytes);
            // The same trailer as last round's writers made it: checksum id 0x01, version 1, no
            // flags (the CRC covers the bytes before the id, so it holds as it is).
            const std::size_t end = bytes.size();
            bytes[end - kTrailerFooterSize - kChecksumSectionSize] = kChecksumSectionV1;
            bytes[end - 8] = kTrailerVersion1;
            bytes[end - 7] = 0;
            write(root / "trailer", name + "_trailer1", bytes);
            count += 3;
            settings.format = 2;  // the same chunk in stream format 2, for the chunk, format2 and trailer targets
            auto v2 = encode_chunk({raw.data(), type, dims, strides}, settings);
            if (!v2) {
                std::fprintf(stderr, "format 2 encode failed: %s\n", v2.error().display().c_str());
                return 1;
            }
            const std::string name2 = std::string(sample_type_name(type)) + "_v2_shape" + std::to_string(&dims - chunk_shapes.data());
            write(root / "chunk", name2, v2->bytes());
            write(root / "format2", name2, v2->bytes());
            write(root / "trailer", name2, v2->bytes());
            count += 3;
            const auto shape_index = static_cast<unsigned>(&dims - chunk_shapes.data());
            write_capi(root / "capi", name + "_capi", code, raw.data(), dims, code + shape_index);
            ++count;
        }
    }

    // uint32 samples above 2^31 (the offset map), in both formats.
    {
        std::vector<std::uint32_t> big(300);
        for (std::size_t k = 0; k < big.size(); ++k) big[k] = 0xFFFFFFF0u - static_cast<std::uint32_t>(k * k * 1009u);
        const std::vector<std::uint64_t> dims = {3, 100};
        write_capi(root / "capi", "uint32_high_capi", MORVEX_UINT32, big.data(), dims, 0);
        write_capi(root / "capi", "uint32_high_v2_capi", MORVEX_UINT32, big.data(), dims, 2);
        count += 2;
    }

    std::printf("wrote %zu seeds under %s\n", count, root.c_str());
    return 0;
}
