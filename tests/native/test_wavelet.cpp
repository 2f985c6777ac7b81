#include <cstdio>
#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "check.hpp"
#include "core/simd/isa.hpp"
#include "core/wavelet/level_stream.hpp"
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
    std::vector<int> asked;  // times each row was asked for: once each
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
    if (s->asked.empty()) s->asked.assign(s->a->rows(), 0);
    if (r < s->asked.size()) ++s->asked[r];
    std::memcpy(row, s->a->row(r), s->a->cols() * sizeof(std::int32_t));
}

}  // namespace

TEST(wavelet_streamed_level_equals_the_in_place_level) {
    // The level built from streamed rows, under every instruction-set
    // variant, against copying the rows in and transforming in place with
    // the scalar kernels, for every shape from 2 by 2 to 19 by 19 and some
    // large ones, odd and even sides, with full-range samples (wrapping sums).
    for (Array2D<std::int32_t>& a : level_cases(47)) {
        const std::size_t R = a.rows(), C = a.cols();
        Array2D<std::int32_t> expect(R, C), got(R, C);
        std::memcpy(expect.data(), a.data(), a.size() * sizeof(std::int32_t));
        {
            const simd::ScopedIsa reference(simd::Isa::scalar);
            fwd_dwt_txfm_2d(expect.view());
        }
        for (simd::Isa isa : testing::variants()) {
            const simd::ScopedIsa forced(isa);
            RowsFrom src{&a, {}};
            fwd_dwt_txfm_2d_from_rows(got.view(), rows_from, &src);
            CHECK(src.asked == std::vector<int>(R, 1));
            if (std::memcmp(got.data(), expect.data(), a.size() * sizeof(std::int32_t)) != 0) {
                std::fprintf(stderr, "  shape %zu x %zu, %s\n", R, C, simd::name(isa));
                CHECK(false);
                return;
            }
        }
    }
}

namespace {

struct RowsTo {
    Array2D<std::int32_t>* a;
    std::vector<int> got;  // times each row was handed over: once each
};

void rows_to(void* ctx, std::size_t r, std::int32_t* row) {
    auto* s = static_cast<RowsTo*>(ctx);
    if (s->got.empty()) s->got.assign(s->a->rows(), 0);
    if (r < s->got.size()) ++s->got[r];
    std::memcpy(s->a->row(r), row, s->a->cols() * sizeof(std::int32_t));
    // The sink may change the row it is handed (the block decoder adds the
    // row offsets in place); the level must not read it back.
    for (std::size_t j = 0; j < s->a->cols(); ++j) row[j] = 0x5A5A5A5A;
}

}  // namespace

TEST(wavelet_streamed_inverse_level_equals_the_in_place_level) {
    // The inverse level delivered row by row, under every variant, against
    // the scalar in-place inverse, on the same shapes and samples as the
    // forward test.
    for (Array2D<std::int32_t>& a : level_cases(53)) {
        const std::size_t R = a.rows(), C = a.cols();
        Array2D<std::int32_t> expect(R, C), got(R, C);
        std::memcpy(expect.data(), a.data(), a.size() * sizeof(std::int32_t));
        {
            const simd::ScopedIsa reference(simd::Isa::scalar);
            inv_dwt_txfm_2d(expect.view());
        }
        Array2D<std::int32_t> before(R, C);
        std::memcpy(before.data(), a.data(), a.size() * sizeof(std::int32_t));
        for (simd::Isa isa : testing::variants()) {
            const simd::ScopedIsa forced(isa);
            RowsTo dst{&got, {}};
            inv_dwt_txfm_2d_to_rows(a.view(), rows_to, &dst);
            CHECK(dst.got == std::vector<int>(R, 1));
            // The level only reads its input.
            CHECK(std::memcmp(before.data(), a.data(), a.size() * sizeof(std::int32_t)) == 0);
            if (std::memcmp(got.data(), expect.data(), got.size() * sizeof(std::int32_t)) != 0) {
                std::fprintf(stderr, "  shape %zu x %zu, %s\n", R, C, simd::name(isa));
                CHECK(false);
                return;
            }
        }
    }
}

TEST(wavelet_level_stages_in_batches_equal_the_in_place_level) {
    // The stages fed in batches of 1, 2 and 5 bands (a strip coder's calls),
    // with the caller scribbling over every row it handed over or got back
    // once a call returns, under every variant.
    for (Array2D<std::int32_t>& a : level_cases(59)) {
        const std::size_t R = a.rows(), C = a.cols(), L = (R + 1) / 2, H = R / 2;
        Array2D<std::int32_t> fwd(R, C), inv(R, C);
        std::memcpy(fwd.data(), a.data(), a.size() * sizeof(std::int32_t));
        std::memcpy(inv.data(), a.data(), a.size() * sizeof(std::int32_t));
        {
            const simd::ScopedIsa reference(simd::Isa::scalar);
            fwd_dwt_txfm_2d(fwd.view());
            inv_dwt_txfm_2d(inv.view());
        }
        for (simd::Isa isa : testing::variants()) {
            const simd::ScopedIsa forced(isa);
            for (std::size_t batch : {1u, 2u, 5u}) {
                RowsFrom src{&a, {}};
                std::vector<std::int32_t> fs(3, 77), is(5, 77);  // small, and not zeroed
                ForwardLevelStream f(R, C, rows_from, &src, fs);
                Array2D<std::int32_t> lo(batch, C), hi(batch, C), got(R, C);
                while (f.done() < L) {
                    const std::size_t b = f.done(), n = std::min(batch, L - b);
                    const std::size_t nh = b >= H ? 0 : std::min(n, H - b);
                    f.next(lo.view().sub(0, 0, n, C), hi.view().sub(0, 0, nh, C));
                    for (std::size_t k = 0; k < n; ++k) std::memcpy(got.row(b + k), lo.row(k), C * 4);
                    for (std::size_t k = 0; k < nh; ++k) std::memcpy(got.row(L + b + k), hi.row(k), C * 4);
                    std::memset(lo.data(), 0x5A, lo.size() * 4);
                    std::memset(hi.data(), 0xA5, hi.size() * 4);
                }
                CHECK(src.asked == std::vector<int>(R, 1));
                CHECK(std::memcmp(got.data(), fwd.data(), got.size() * 4) == 0);

                RowsTo dst{&got, {}};
                InverseLevelStream v(R, C, rows_to, &dst, is);
                while (v.done() < L) {
                    const std::size_t b = v.done(), n = std::min(batch, L - b);
                    const std::size_t nh = b >= H ? 0 : std::min(n, H - b);
                    for (std::size_t k = 0; k < n; ++k) std::memcpy(lo.row(k), a.row(b + k), C * 4);
                    for (std::size_t k = 0; k < nh; ++k) std::memcpy(hi.row(k), a.row(L + b + k), C * 4);
                    v.push(View2D<const std::int32_t>(lo.view().sub(0, 0, n, C)),
                           View2D<const std::int32_t>(hi.view().sub(0, 0, nh, C)));
                    std::memset(lo.data(), 0x5A, lo.size() * 4);
                    std::memset(hi.data(), 0xA5, hi.size() * 4);
                }
                v.finish();
                CHECK(dst.got == std::vector<int>(R, 1));
                if (std::memcmp(got.data(), inv.data(), got.size() * 4) != 0) {
                    std::fprintf(stderr, "  shape %zu x %zu, %s, batches of %zu\n", R, C, simd::name(isa), batch);
                    CHECK(false);
                    return;
                }
            }
        }
    }
}
