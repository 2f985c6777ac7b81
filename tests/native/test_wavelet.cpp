#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "check.hpp"
#include "core/wavelet/wavelet.hpp"

using namespace morvex;

TEST(wavelet_levels_round_trip_in_place_on_strided_views) {
    std::mt19937 rng(1);
    for (std::size_t R : {1u, 2u, 3u, 7u, 16u}) {
        for (std::size_t C : {1u, 2u, 5u, 33u, 64u}) {
            // A sub-view of a larger array: the transform touches only the view.
            std::vector<std::int32_t> big((R + 2) * (C + 3));
            for (auto& v : big) v = static_cast<std::int32_t>(rng());
            const auto orig = big;
            View2D<std::int32_t> v(big.data() + (C + 3) + 1, R, C, static_cast<std::ptrdiff_t>(C + 3), 1);
            for (std::uint64_t levels : {0ull, 1ull, 3ull, ~0ull}) {
                fwd_dwt_txfm_2d_levels(v, levels);
                inv_dwt_txfm_2d_levels(v, levels);
                CHECK(big == orig);
            }
        }
    }
}

namespace {

struct RowsFrom {
    const Array2D<std::int32_t>* a;
    std::size_t next = 0;  // rows must arrive in order
    bool in_order = true;
};

// Arrays of every shape from 2 by 2 to 19 by 19 and some large ones, odd and
// even sides, each with full-range samples (wrapping sums) or small ones.
std::vector<Array2D<std::int32_t>> level_cases(std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<std::pair<std::size_t, std::size_t>> shapes;
    for (std::size_t r = 2; r < 20; ++r)
        for (std::size_t c = 2; c < 20; ++c) shapes.emplace_back(r, c);
    shapes.insert(shapes.end(), {{1000, 1000}, {999, 1001}, {2, 3000}, {513, 64}});
    std::vector<Array2D<std::int32_t>> cases;
    for (auto [R, C] : shapes) {
        Array2D<std::int32_t> a(R, C);
        const bool full = rng() & 1;
        for (std::size_t i = 0; i < a.size(); ++i)
            a.data()[i] = full ? static_cast<std::int32_t>(rng()) : static_cast<std::int32_t>(rng() % 2001) - 1000;
        cases.push_back(std::move(a));
    }
    return cases;
}

void rows_from(void* ctx, std::size_t r, std::int32_t* row) {
    auto* s = static_cast<RowsFrom*>(ctx);
    if (r != s->next++) s->in_order = false;
    std::memcpy(row, s->a->row(r), s->a->cols() * sizeof(std::int32_t));
}

}  // namespace

TEST(wavelet_streamed_level_equals_the_in_place_level) {
    // The level built from streamed rows against copying the rows in and
    // transforming in place, for every shape from 2 by 2 to 19 by 19 and some
    // large ones, odd and even sides, with full-range samples (wrapping sums).
    for (Array2D<std::int32_t>& a : level_cases(47)) {
        const std::size_t R = a.rows(), C = a.cols();
        Array2D<std::int32_t> expect(R, C), got(R, C);
        std::memcpy(expect.data(), a.data(), a.size() * sizeof(std::int32_t));
        fwd_dwt_txfm_2d(expect.view());
        RowsFrom src{&a};
        fwd_dwt_txfm_2d_from_rows(got.view(), rows_from, &src);
        CHECK(src.in_order && src.next == R);
        if (std::memcmp(got.data(), expect.data(), a.size() * sizeof(std::int32_t)) != 0) {
            std::fprintf(stderr, "  shape %zu x %zu\n", R, C);
            CHECK(false);
            return;
        }
    }
}

namespace {

struct RowsTo {
    Array2D<std::int32_t>* a;
    std::size_t next = 0;
    bool in_order = true;
};

void rows_to(void* ctx, std::size_t r, std::int32_t* row) {
    auto* s = static_cast<RowsTo*>(ctx);
    if (r != s->next++) s->in_order = false;
    std::memcpy(s->a->row(r), row, s->a->cols() * sizeof(std::int32_t));
    // The sink may change the row it is handed (the block decoder adds the
    // row offsets in place); the level must not read it back.
    for (std::size_t j = 0; j < s->a->cols(); ++j) row[j] = 0x5A5A5A5A;
}

}  // namespace

TEST(wavelet_streamed_inverse_level_equals_the_in_place_level) {
    // The inverse level delivered row by row against the in-place inverse,
    // on the same shapes and samples as the forward test.
    for (Array2D<std::int32_t>& a : level_cases(53)) {
        const std::size_t R = a.rows(), C = a.cols();
        Array2D<std::int32_t> expect(R, C), got(R, C);
        std::memcpy(expect.data(), a.data(), a.size() * sizeof(std::int32_t));
        inv_dwt_txfm_2d(expect.view());
        RowsTo dst{&got};
        Array2D<std::int32_t> before(R, C);
        std::memcpy(before.data(), a.data(), a.size() * sizeof(std::int32_t));
        inv_dwt_txfm_2d_to_rows(a.view(), rows_to, &dst);
        CHECK(dst.in_order && dst.next == R);
        // The level only reads its input.
        CHECK(std::memcmp(before.data(), a.data(), a.size() * sizeof(std::int32_t)) == 0);
        if (std::memcmp(got.data(), expect.data(), got.size() * sizeof(std::int32_t)) != 0) {
            std::fprintf(stderr, "  shape %zu x %zu\n", R, C);
            CHECK(false);
            return;
        }
    }
}
