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
