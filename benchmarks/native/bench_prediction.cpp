// Time of the prediction stage of one block: the encoder's fits (row segments,
// then column segments, through lpc_fit_inplace) and the decoder's
// reconstruct_block (column pass, row pass, inverse wavelet) with each kernel
// variant, beside the plain segment-by-segment form, in ns per block sample,
// median of repeated runs. The block is a smooth surface plus noise,
// forward-transformed as the encoder does.
//
// Usage: bench_prediction [rows cols levels order runs]   (default 1000 1000 1 1 21)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <random>
#include <vector>

#include "bench_util.hpp"
#include "core/array.hpp"
#include "core/prediction/lpctool.hpp"
#include "core/prediction/prediction.hpp"
#include "core/simd/isa.hpp"
#include "core/wavelet/wavelet.hpp"

using namespace morvex;

namespace {

using bench::Clock;
using bench::median;
Array2D<std::int32_t> smooth_block(std::size_t h, std::size_t w) {
    Array2D<std::int32_t> a(h, w);
    std::mt19937 rng(42);
    std::normal_distribution<double> noise(0.0, 4.0);
    for (std::size_t i = 0; i < h; ++i)
        for (std::size_t j = 0; j < w; ++j) {
            const double x = static_cast<double>(i), y = static_cast<double>(j);
            a(i, j) = static_cast<std::int32_t>(std::lround(2000.0 * std::sin(x / 37.0) * std::cos(y / 53.0) +
                                                            0.5 * x - 0.3 * y + noise(rng)));
        }
    return a;
}

struct Fitted {
    Array2D<double> row_coefs, col_coefs;
};

// The encoder's fits over the transformed block T, in place: rows first over
// w >> row_levels, then columns over h >> levels; coefficients through their
// stored byte and back onto the grid, as the decoder will see them.
Fitted fit_block(Array2D<std::int32_t>& T, const LpcParams& p, LpcScratch& sc, std::vector<std::int32_t>& seg) {
    const std::size_t h = T.rows(), w = T.cols(), k = p.order + 1;
    Fitted f{Array2D<double>(h, k), Array2D<double>(w, k)};
    const std::size_t ws = w >> (p.row_levels % 64), hs = h >> (p.levels % 64);
    for (std::size_t i = 0; i < h && ws != 0; ++i) {
        seg.assign(T.row(i), T.row(i) + ws);
        lpc_fit_inplace(seg, p, f.row_coefs.row(i), sc);
        std::copy(seg.begin(), seg.end(), T.row(i));
    }
    seg.resize(hs);
    for (std::size_t j = 0; j < w && hs != 0; ++j) {
        for (std::size_t t = 0; t < hs; ++t) seg[t] = T(t, j);
        lpc_fit_inplace(seg, p, f.col_coefs.row(j), sc);
        for (std::size_t t = 0; t < hs; ++t) T(t, j) = seg[t];
    }
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t h = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000;
    const std::size_t w = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000;
    LpcParams p;
    p.levels = p.row_levels = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1;
    p.order = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 1;
    const int runs = argc > 5 ? std::max(1, std::atoi(argv[5])) : 21;

    const Array2D<std::int32_t> block = smooth_block(h, w);
    Array2D<std::int32_t> transformed(h, w);
    copy_view(View2D<const std::int32_t>(block.view()), transformed.view());
    fwd_dwt_txfm_2d_levels(transformed.view(), p.levels);

    LpcScratch sc;
    std::vector<std::int32_t> seg;
    std::vector<double> t_fit;
    Array2D<std::int32_t> T(h, w);
    Fitted f;
    for (int r = 0; r <= runs; ++r) {  // run 0 warms up
        copy_view(View2D<const std::int32_t>(transformed.view()), T.view());
        const auto t0 = Clock::now();
        f = fit_block(T, p, sc, seg);
        if (r != 0) t_fit.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
    }
    const CoefGrid g = CoefGrid::of(p);
    for (Array2D<double>* a : {&f.row_coefs, &f.col_coefs})
        for (std::size_t i = 0; i < a->size(); ++i) a->data()[i] = g.value_of_byte(g.byte_of(a->data()[i]));
    const Array2D<std::int32_t> residuals = std::move(T);

    // Every variant is timed once per round, rounds repeated: a drifting
    // machine then shifts all of them alike.
    struct Variant {
        std::string label;
        const Array2D<std::int32_t>* from;
        std::function<void(View2D<std::int32_t>)> body;
        bool check;
        std::vector<double> ns;
    };
    std::vector<Variant> vs;
    vs.push_back({"inverse wavelet alone", &transformed,
                  [&](View2D<std::int32_t> R) { inv_dwt_txfm_2d_levels(R, p.levels); }, false, {}});
    // The plain form: every segment copied out, through lpc_reconstruct, and
    // back, column segments then row segments.
    vs.push_back({"segment by segment, lpc_reconstruct", &residuals,
                  [&](View2D<std::int32_t> R) {
                      const std::size_t hs = h >> (p.levels % 64), ws = w >> (p.row_levels % 64);
                      std::vector<std::int32_t> s;
                      std::vector<double> c;
                      for (std::size_t j = 0; j < w; ++j) {
                          s.resize(hs);
                          for (std::size_t t = 0; t < hs; ++t) s[t] = R(t, j);
                          c.assign(f.col_coefs.row(j), f.col_coefs.row(j) + f.col_coefs.cols());
                          s = lpc_reconstruct(p.order, s, c);
                          for (std::size_t t = 0; t < hs; ++t) R(t, j) = s[t];
                      }
                      for (std::size_t i = 0; i < h; ++i) {
                          s.assign(R.row(i), R.row(i) + ws);
                          c.assign(f.row_coefs.row(i), f.row_coefs.row(i) + f.row_coefs.cols());
                          s = lpc_reconstruct(p.order, s, c);
                          std::copy(s.begin(), s.end(), R.row(i));
                      }
                      inv_dwt_txfm_2d_levels(R, p.levels);
                  },
                  true, {}});
    LpcParams cols_only = p;
    cols_only.row_levels = 63;            // no row segments
    const Array2D<double> no_taps(w, 0);  // no column taps
    for (simd::Isa isa : simd::kAllIsas) {
        if (!simd::supported(isa)) continue;
        const std::string nm = std::string(simd::name(isa)) + (isa == simd::best() ? "*" : "");
        vs.push_back({"reconstruct_block, " + nm, &residuals,
                      [&, isa](View2D<std::int32_t> R) {
                          const simd::ScopedIsa forced(isa);
                          reconstruct_block_inplace(R, p, f.row_coefs.view(), f.col_coefs.view());
                      },
                      true, {}});
        vs.push_back({"  column pass + inverse wavelet", &residuals,
                      [&, isa](View2D<std::int32_t> R) {
                          const simd::ScopedIsa forced(isa);
                          reconstruct_block_inplace(R, cols_only, f.row_coefs.view(), f.col_coefs.view());
                      },
                      false, {}});
        vs.push_back({"  row pass + inverse wavelet", &residuals,
                      [&, isa](View2D<std::int32_t> R) {
                          const simd::ScopedIsa forced(isa);
                          reconstruct_block_inplace(R, p, f.row_coefs.view(), no_taps.view());
                      },
                      false, {}});
    }

    bool exact = true;
    Array2D<std::int32_t> R(h, w);
    for (int r = 0; r <= runs; ++r) {  // round 0 warms up
        for (Variant& v : vs) {
            copy_view(View2D<const std::int32_t>(v.from->view()), R.view());
            const auto t0 = Clock::now();
            v.body(R.view());
            const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
            if (r != 0) v.ns.push_back(ns);
            if (v.check)
                for (std::size_t i = 0; i < h * w; ++i) exact = exact && R.data()[i] == block.data()[i];
        }
    }

    const double n = static_cast<double>(h * w);
    std::printf("block %zux%zu levels %llu order %llu, median of %d runs, ns per block sample\n", h, w,
                static_cast<unsigned long long>(p.levels), static_cast<unsigned long long>(p.order), runs);
    std::printf("  %-40s %7.3f\n", "fit, rows then columns", median(t_fit) / n);
    for (const Variant& v : vs) std::printf("  %-40s %7.3f\n", v.label.c_str(), median(v.ns) / n);
    std::printf("  (* the kernels reconstruct_block uses on this machine)\n");
    std::printf("  round trip exact: %s\n", exact ? "yes" : "NO");
    return exact ? 0 : 1;
}
