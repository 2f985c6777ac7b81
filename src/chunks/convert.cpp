#include "chunks/convert.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "codec/pool/pool.hpp"
#include "core/failure.hpp"
#include "core/try.hpp"

namespace morvex {

std::string number_text(double x) {
    if (std::isnan(x)) return "nan";
    if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, x);
    return std::string(buf, r.ptr);
}

namespace {

struct Done {};

ChunkError error(std::string text) { return ChunkError::argument(std::move(text)); }

template <class F>
decltype(auto) with_type(SampleType t, F&& f) {
    switch (t) {
        case SampleType::Int8: return f(std::int8_t{});
        case SampleType::UInt8: return f(std::uint8_t{});
        case SampleType::Int16: return f(std::int16_t{});
        case SampleType::UInt16: return f(std::uint16_t{});
        case SampleType::Int32: return f(std::int32_t{});
        case SampleType::UInt32: return f(std::uint32_t{});
        case SampleType::Float32: return f(float{});
        case SampleType::Float64: return f(double{});
    }
    fail("unknown sample type " + std::to_string(static_cast<int>(t)));
}

bool is_narrow_int(SampleType t) {
    return t == SampleType::Int8 || t == SampleType::UInt8 || t == SampleType::Int16 || t == SampleType::UInt16;
}

template <class T>
T load(const std::uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

template <class T>
std::uint64_t bits_of(T x) {
    if constexpr (sizeof(T) == 4) return std::bit_cast<std::uint32_t>(x);
    else return std::bit_cast<std::uint64_t>(x);
}

std::string index_text(std::span<const std::uint64_t> dims, std::uint64_t i) {
    std::vector<std::uint64_t> idx(dims.size());
    for (std::size_t k = dims.size(); k-- > 0;) {
        idx[k] = i % dims[k];
        i /= dims[k];
    }
    std::string s = "(";
    for (std::size_t k = 0; k < idx.size(); ++k) s += (k ? ", " : "") + std::to_string(idx[k]);
    return s + (idx.size() == 1 ? ",)" : ")");
}

// Byte offset of plain row p of a strided N-D input: the leading dimensions unravelled.
struct RowOffsets {
    std::span<const std::uint64_t> dims;
    std::span<const std::int64_t> strides;
    std::size_t lead = 0;
    RowOffsets(const ChunkInput& in)
        : dims(in.dims), strides(in.byte_strides), lead(in.dims.empty() ? 0 : in.dims.size() - 1) {}
    std::int64_t operator()(std::uint64_t p) const {
        std::int64_t off = 0;
        for (std::size_t k = lead; k-- > 0;) {
            off += static_cast<std::int64_t>(p % dims[k]) * strides[k];
            p /= dims[k];
        }
        return off;
    }
};

// The samples, in the C order of the plain view, are handed out to tasks in ranges of this many, so
// a long row (a 1-D chunk) is converted by several workers too.
constexpr std::uint64_t kTaskSamples = std::uint64_t{1} << 18;

std::uint64_t task_count(const Layout& layout) { return (layout.samples + kTaskSamples - 1) / kTaskSamples; }

// task(t, i0, i1) for the ranges [i0, i1) of the flat index, on the pool.
template <class Task>
std::expected<void, ChunkError> over_ranges(const Layout& layout, Task&& task) {
    MORVEX_TRY(parallel_map(task_count(layout), [&](std::size_t t) -> std::expected<Done, ChunkError> {
        const std::uint64_t i0 = t * kTaskSamples, i1 = std::min(layout.samples, i0 + kTaskSamples);
        MORVEX_TRY(task(t, i0, i1));
        return Done{};
    }));
    return {};
}

// Offset of sample (p, j) of the plain view in the coded array.
struct CodedIndex {
    std::uint64_t seq_stride;  // panel_rows * width: one sequence
    bool transposed;           // else the samples of a plain row sit side by side in the coded array
    explicit CodedIndex(const Layout& l)
        : seq_stride(l.panel_rows * l.width), transposed(l.kind == LayoutKind::TransposedFold) {}
    std::uint64_t operator()(std::uint64_t p, std::uint64_t j) const {
        return transposed ? j * seq_stride + p : p * seq_stride + j;
    }
};

// Samples and rows handed to the tiled transposes at a time: 32 rows of 32
// samples keep 32 lines of reads and 32 of writes in use, well inside L1.
constexpr std::uint64_t kTile = 32;

// Integer samples (p, j0) .. (p, j1) of one row to their coded places, one by
// one; their largest value as unsigned (what uint32 input is checked on).
template <class T, class W>
std::uint64_t scan_ints(const std::uint8_t* base, const RowOffsets& row_offset, std::int64_t step, const CodedIndex& at,
                        W* coded, std::uint64_t p, std::uint64_t j0, std::uint64_t j1) {
    std::uint64_t top = 0;
    const std::uint8_t* row = base + row_offset(p);
    for (std::uint64_t j = j0; j < j1; ++j) {
        const T x = load<T>(row + static_cast<std::int64_t>(j) * step);
        if constexpr (std::is_same_v<T, std::uint32_t>) top = std::max<std::uint64_t>(top, x);
        coded[at(p, j)] = static_cast<W>(x);
    }
    return top;
}

// Whole rows [p0, p1) of L integer samples each to a transposed fold, in
// kTile x kTile tiles; their largest value as unsigned.
template <class T, class W>
std::uint64_t transpose_rows(const std::uint8_t* base, const RowOffsets& row_offset, std::int64_t step,
                             const CodedIndex& at, W* coded, std::uint64_t p0, std::uint64_t p1, std::uint64_t L) {
    std::uint64_t top = 0;
    const std::uint8_t* rows[kTile];
    for (std::uint64_t pt = p0; pt < p1; pt += kTile) {
        const std::uint64_t n = std::min(kTile, p1 - pt);
        for (std::uint64_t k = 0; k < n; ++k) rows[k] = base + row_offset(pt + k);
        for (std::uint64_t jt = 0; jt < L; jt += kTile) {
            const std::uint64_t je = std::min(L, jt + kTile);
            for (std::uint64_t j = jt; j < je; ++j) {
                W* dst = coded + at(pt, j);
                const std::int64_t off = static_cast<std::int64_t>(j) * step;
                for (std::uint64_t k = 0; k < n; ++k) {
                    const T x = load<T>(rows[k] + off);
                    if constexpr (std::is_same_v<T, std::uint32_t>) top = x > top ? x : top;
                    dst[k] = static_cast<W>(x);
                }
            }
        }
    }
    return top;
}

// What one range of plain rows found on the way.
struct Scan {
    std::uint64_t u32_max = 0;
    bool out_of_range = false;
    double worst = 0;  // the out-of-range sample of largest magnitude
    std::vector<MissingRun> runs;
};

// Reads samples [i0, i1) (flat C-order index) of `in`; with `coded`, writes their coded values
// (0 at missing places, which `mask` marks).
template <class T, class W>
Scan scan_range(const ChunkInput& in, const Layout& layout, double d, W* coded, std::uint8_t* mask,
                std::uint64_t i0, std::uint64_t i1) {
    Scan r;
    const RowOffsets row_offset(in);
    const CodedIndex at(layout);
    const auto* base = static_cast<const std::uint8_t*>(in.data);
    const std::int64_t step = in.byte_strides.empty() ? 0 : in.byte_strides.back();
    const std::uint64_t L = layout.plain_cols;
    MissingRun run;
    std::uint64_t p = i0 / L, j0 = i0 % L;
    if constexpr (std::is_integral_v<T>) {
        // Into a transposed fold: the whole rows of the range in tiles, so
        // that reads and writes each stay on kTile cache lines at a time
        // instead of every sample's write landing on a line of its own.
        if (coded && at.transposed) {
            std::uint64_t q = p, top = 0;
            if (j0 != 0) top = scan_ints<T>(base, row_offset, step, at, coded, q++, j0, std::min(L, i1 - p * L));
            const std::uint64_t whole_end = std::max(q, i1 / L);
            if (q < whole_end) top = std::max(top, transpose_rows<T>(base, row_offset, step, at, coded, q, whole_end, L));
            if (whole_end * L < i1) top = std::max(top, scan_ints<T>(base, row_offset, step, at, coded, whole_end, 0, i1 - whole_end * L));
            r.u32_max = top;
            return r;
        }
    }
    for (; p * L < i1; ++p, j0 = 0) {
        const std::uint8_t* row = base + row_offset(p);
        const std::uint64_t j1 = std::min(L, i1 - p * L);
        if constexpr (std::is_floating_point_v<T>) {
            // Only checked (a chunk read in place): the row's largest magnitude and whether any
            // sample is NaN, in a loop the compiler vectorises; only a row that fails that goes
            // through the sample-by-sample loop below, which finds what it holds.
            if (!coded && step == static_cast<std::int64_t>(sizeof(T))) {
                double big = 0;
                bool nan = false;
                for (std::uint64_t j = j0; j < j1; ++j) {
                    const double x = load<T>(row + j * sizeof(T));
                    const double ax = std::fabs(x);
                    big = ax > big ? ax : big;
                    nan |= x != x;
                }
                if (!nan && std::fabs(big / d) < 2147483647.0) continue;
            }
        }
        if constexpr (std::is_integral_v<T>) {
            // Only the largest value wanted (uint32 read in place).
            if constexpr (std::is_same_v<T, std::uint32_t>) {
                if (!coded && step == static_cast<std::int64_t>(sizeof(T))) {
                    std::uint32_t top = 0;
                    for (std::uint64_t j = j0; j < j1; ++j) {
                        const T x = load<T>(row + j * sizeof(T));
                        top = x > top ? x : top;
                    }
                    r.u32_max = std::max<std::uint64_t>(r.u32_max, top);
                    continue;
                }
            }
            // Adjacent samples to adjacent coded places (every layout but the
            // transposed fold): a plain loop the compiler vectorises.
            if (coded && !at.transposed && step == static_cast<std::int64_t>(sizeof(T))) {
                W* dst = coded + at(p, j0);
                std::uint64_t top = 0;
                for (std::uint64_t j = j0; j < j1; ++j) {
                    const T x = load<T>(row + j * sizeof(T));
                    if constexpr (std::is_same_v<T, std::uint32_t>) top = x > top ? x : top;
                    dst[j - j0] = static_cast<W>(x);
                }
                r.u32_max = std::max(r.u32_max, top);
                continue;
            }
        }
        for (std::uint64_t j = j0; j < j1; ++j) {
            const T x = load<T>(row + static_cast<std::int64_t>(j) * step);
            if constexpr (std::is_integral_v<T>) {
                if constexpr (std::is_same_v<T, std::uint32_t>) r.u32_max = std::max<std::uint64_t>(r.u32_max, x);
                if (coded) coded[at(p, j)] = static_cast<W>(x);
            } else {
                const double xd = x;
                if (!std::isfinite(xd)) {
                    const std::uint64_t i = p * L + j, bits = bits_of(x);
                    if (run.length != 0 && run.start + run.length == i && run.pattern == bits) {
                        ++run.length;
                    } else {
                        if (run.length != 0) r.runs.push_back(run);
                        run = {i, 1, bits};
                    }
                    if (coded) {
                        coded[at(p, j)] = 0;
                        mask[at(p, j)] = 1;
                    }
                    continue;
                }
                const double t = xd / d;
                if (!(std::fabs(t) < 2147483647.0)) {
                    if (!r.out_of_range || std::fabs(xd) > std::fabs(r.worst)) r.worst = xd;
                    r.out_of_range = true;
                }
                if (coded) coded[at(p, j)] = static_cast<W>(xd);
            }
        }
    }
    if (run.length != 0) r.runs.push_back(run);
    return r;
}

// Every range's findings in one, the runs joined across range borders.
template <class W>
std::expected<Scan, ChunkError> scan_all(const ChunkInput& in, const Layout& layout, double d, W* coded,
                                         std::uint8_t* mask) {
    std::vector<Scan> parts(task_count(layout));
    MORVEX_TRY(over_ranges(layout, [&](std::size_t t, std::uint64_t i0, std::uint64_t i1) -> std::expected<void, ChunkError> {
        parts[t] = with_type(in.type, [&](auto tag) { return scan_range<decltype(tag), W>(in, layout, d, coded, mask, i0, i1); });
        return {};
    }));
    Scan all;
    for (Scan& s : parts) {
        all.u32_max = std::max(all.u32_max, s.u32_max);
        if (s.out_of_range && (!all.out_of_range || std::fabs(s.worst) > std::fabs(all.worst))) all.worst = s.worst;
        all.out_of_range = all.out_of_range || s.out_of_range;
        for (const MissingRun& run : s.runs) {
            MissingRun* last = all.runs.empty() ? nullptr : &all.runs.back();
            if (last && last->start + last->length == run.start && last->pattern == run.pattern) last->length += run.length;
            else all.runs.push_back(run);
        }
        std::vector<MissingRun>().swap(s.runs);
    }
    return all;
}

std::expected<void, ChunkError> refusals(const ChunkInput& in, const Scan& scan, std::optional<float> step,
                                         MissingPolicy missing) {
    if (scan.out_of_range)
        return std::unexpected(error("sample " + number_text(scan.worst) + " is out of range for step " +
                                     number_text(static_cast<double>(*step)) +
                                     ": |sample / step| must stay below 2^31 - 1"));
    if (missing == MissingPolicy::Refuse && !scan.runs.empty()) {
        const MissingRun& first = scan.runs.front();
        const double value = in.type == SampleType::Float32
                                 ? static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(first.pattern)))
                                 : std::bit_cast<double>(first.pattern);
        return std::unexpected(error("cannot code NaN or infinite samples (missing values are refused): " +
                                     std::string(sample_type_name(in.type)) + " sample " + number_text(value) +
                                     " at index " + index_text(in.dims, first.start)));
    }
    return {};
}

// The coded value at the missing places: along each sequence the previous coded value, before the
// first finite one that one; a sequence without any finite sample is one constant, the last value of
// the sequence before it (0 for the first), which its row offset absorbs. Every padded sample still
// costs the bits of a zero residual at its row's Rice parameter, so no fill makes it free; copying
// the sequence above instead cost 3-7 % more on random-walk, smooth and image-like edge chunks.
void fill_missing(const Layout& layout, double* coded, const std::uint8_t* mask) {
    const std::uint64_t stride = layout.panel_rows * layout.width, n = layout.sequence_length;
    std::vector<std::uint8_t> empty(layout.sequences, 0);
    (void)parallel_map(layout.sequences, [&](std::size_t s) -> std::expected<Done, int> {
        double* c = coded + s * stride;
        const std::uint8_t* m = mask + s * stride;
        std::uint64_t f = 0;
        while (f < n && m[f]) ++f;
        if (f == n) {
            empty[s] = 1;
            return Done{};
        }
        for (std::uint64_t k = 0; k < f; ++k) c[k] = c[f];
        for (std::uint64_t k = f + 1; k < n; ++k)
            if (m[k]) c[k] = c[k - 1];
        return Done{};
    });
    for (std::uint64_t s = 1; s < layout.sequences; ++s)
        if (empty[s]) std::fill(coded + s * stride, coded + s * stride + n, coded[(s - 1) * stride + n - 1]);
}

// The padding at the end of each folded sequence repeats its last sample.
template <class W>
void pad_sequences(const Layout& layout, W* coded) {
    const std::uint64_t stride = layout.panel_rows * layout.width, n = layout.sequence_length;
    if (n == stride) return;
    for (std::uint64_t s = 0; s < layout.sequences; ++s) {
        W* c = coded + s * stride;
        std::fill(c + n, c + stride, c[n - 1]);
    }
}

// The input as a 2-D view of its plain form, when its strides allow one of whole, aligned elements.
template <class T>
std::optional<View2D<const T>> plain_view(const ChunkInput& in, const Layout& layout) {
    if (layout.kind != LayoutKind::Plain) return std::nullopt;
    if (reinterpret_cast<std::uintptr_t>(in.data) % alignof(T) != 0) return std::nullopt;
    const std::size_t nd = in.dims.size();
    auto elems = [&](std::int64_t bytes, std::ptrdiff_t& out) {
        if (bytes % static_cast<std::int64_t>(sizeof(T)) != 0) return false;
        out = static_cast<std::ptrdiff_t>(bytes / static_cast<std::int64_t>(sizeof(T)));
        return true;
    };
    std::ptrdiff_t col = 1, row = 0;
    if (nd >= 1 && in.dims[nd - 1] > 1 && !elems(in.byte_strides[nd - 1], col)) return std::nullopt;
    // The leading dimensions must form one axis: each longer than 1 steps over the next one whole.
    std::int64_t inner_stride = 0;
    std::uint64_t inner_dim = 0;
    bool any = false;
    for (std::size_t k = nd >= 1 ? nd - 1 : 0; k-- > 0;) {
        if (in.dims[k] == 1) continue;
        if (any && in.byte_strides[k] != inner_stride * static_cast<std::int64_t>(inner_dim)) return std::nullopt;
        if (!any && !elems(in.byte_strides[k], row)) return std::nullopt;
        any = true;
        inner_stride = in.byte_strides[k];
        inner_dim = in.dims[k];
    }
    return View2D<const T>(static_cast<const T*>(in.data), layout.plain_rows, layout.plain_cols, row, col);
}

}  // namespace

std::expected<CodedSamples, ChunkError> code_samples(const ChunkInput& in, const Layout& layout,
                                                     std::optional<float> step, MissingPolicy missing,
                                                     InPlace in_place) {
    const bool views = in_place == InPlace::NarrowViews;
    CodedSamples out;
    const double d = step ? static_cast<double>(*step) : 1.0;
    if (in.type == SampleType::Int32) {
        if (auto v = plain_view<std::int32_t>(in, layout)) {
            out.int_view = v;
            return out;
        }
    }
    if (views && is_narrow_int(in.type)) {
        // Nothing to refuse in these types: the block coders widen the samples where they are.
        const bool found = with_type(in.type, [&](auto tag) {
            using T = decltype(tag);
            if constexpr (NarrowSample<T>) {
                if (auto v = plain_view<T>(in, layout)) {
                    out.narrow_view = NarrowView(*v);
                    return true;
                }
            }
            return false;
        });
        if (found) return out;
    }
    if (in.type == SampleType::UInt32) {
        // Values up to 2^31 - 1 have the same bits as int32: once the scan found none above, the
        // coder reads them where they are (larger ones are coded with the offset below).
        if (auto v = plain_view<std::uint32_t>(in, layout)) {
            MORVEX_TRY_ASSIGN(const Scan scan, scan_all<std::int32_t>(in, layout, d, nullptr, nullptr));
            MORVEX_TRY(refusals(in, scan, step, missing));
            if (scan.u32_max <= 0x7FFFFFFFu) {
                out.int_view = View2D<const std::int32_t>(reinterpret_cast<const std::int32_t*>(v->data), v->rows,
                                                          v->cols, v->row_stride, v->col_stride);
                return out;
            }
        }
    }
    if (views && in.type == SampleType::Float32) {
        if (auto v = plain_view<float>(in, layout)) {
            MORVEX_TRY_ASSIGN(const Scan scan, scan_all<double>(in, layout, d, nullptr, nullptr));
            MORVEX_TRY(refusals(in, scan, step, missing));
            if (scan.runs.empty()) {
                out.float32_view = v;
                return out;
            }
        }
    }
    if (in.type == SampleType::Float64) {
        if (auto v = plain_view<double>(in, layout)) {
            MORVEX_TRY_ASSIGN(const Scan scan, scan_all<double>(in, layout, d, nullptr, nullptr));
            MORVEX_TRY(refusals(in, scan, step, missing));
            if (scan.runs.empty()) {
                out.float_view = v;
                return out;
            }
        }
    }
    if (!is_float(in.type)) {
        out.ints = Array2D<std::int32_t>(layout.coded_rows, layout.coded_cols);
        MORVEX_TRY_ASSIGN(const Scan scan, scan_all(in, layout, d, out.ints.data(), nullptr));
        MORVEX_TRY(refusals(in, scan, step, missing));
        if (in.type == SampleType::UInt32 && scan.u32_max > 0x7FFFFFFFu) {
            out.uint32_offset = true;
            flip_uint32_offset(out.ints.data(), layout.coded_rows * layout.coded_cols);
        }
        pad_sequences(layout, out.ints.data());
        return out;
    }
    out.floats = Array2D<double>(layout.coded_rows, layout.coded_cols);
    const Array2D<std::uint8_t> mask(layout.coded_rows, layout.coded_cols);  // zero pages until written
    MORVEX_TRY_ASSIGN(Scan scan, scan_all(in, layout, d, out.floats.data(), const_cast<std::uint8_t*>(mask.data())));
    MORVEX_TRY(refusals(in, scan, step, missing));
    if (!scan.runs.empty()) fill_missing(layout, out.floats.data(), mask.data());
    pad_sequences(layout, out.floats.data());
    out.missing = std::move(scan.runs);
    return out;
}

namespace {

// dst[0, n) = src[0, n) converted to U; true when a value falls outside
// `range` (then the caller looks for the first one). The two arrays never
// overlap, which the compiler is told, so that it vectorises the loop.
template <class U, class C>
bool narrow_run(const C* __restrict src, U* __restrict dst, std::uint64_t n, IntRange range) {
    if constexpr (std::is_same_v<U, std::int32_t>) {
        std::memcpy(dst, src, n * sizeof(U));
        return false;
    } else {
        C least = std::numeric_limits<C>::max(), most = std::numeric_limits<C>::lowest();
        for (std::uint64_t j = 0; j < n; ++j) {
            const C v = src[j];
            least = v < least ? v : least;
            most = v > most ? v : most;
            dst[j] = static_cast<U>(v);
        }
        return n != 0 && (least < range.lo || most > range.hi);
    }
}

// Samples [i0, i1) (flat C-order index, rows of L) out of a transposed fold
// into `out` as U, whole rows in kTile x kTile tiles; true when a value falls
// outside `range` (then the caller looks for the first one).
template <class U, class C>
bool narrow_transposed(const C* c, const CodedIndex& at, U* out, std::uint64_t L, std::uint64_t i0, std::uint64_t i1,
                       IntRange range) {
    C least = std::numeric_limits<C>::max(), most = std::numeric_limits<C>::lowest();
    auto one_row = [&](std::uint64_t p, std::uint64_t j0, std::uint64_t j1) {
        for (std::uint64_t j = j0; j < j1; ++j) {
            const C v = c[at(p, j)];
            least = v < least ? v : least;
            most = v > most ? v : most;
            out[p * L + j] = static_cast<U>(v);
        }
    };
    std::uint64_t q = i0 / L;
    if (const std::uint64_t j0 = i0 % L; j0 != 0) {
        one_row(q, j0, std::min(L, i1 - q * L));
        ++q;
    }
    const std::uint64_t whole_end = std::max(q, i1 / L);
    for (std::uint64_t pt = q; pt < whole_end; pt += kTile) {
        const std::uint64_t n = std::min(kTile, whole_end - pt);
        for (std::uint64_t jt = 0; jt < L; jt += kTile) {
            const std::uint64_t je = std::min(L, jt + kTile);
            for (std::uint64_t j = jt; j < je; ++j) {
                const C* src = c + at(pt, j);
                U* dst = out + pt * L + j;
                for (std::uint64_t k = 0; k < n; ++k) {
                    const C v = src[k];
                    least = v < least ? v : least;
                    most = v > most ? v : most;
                    dst[k * L] = static_cast<U>(v);
                }
            }
        }
    }
    if (whole_end * L < i1) one_row(whole_end, 0, i1 - whole_end * L);
    if constexpr (std::is_same_v<U, std::int32_t>) return false;
    else return i1 > i0 && (least < range.lo || most > range.hi);
}

template <class C>
std::expected<void, ChunkError> narrow_any(const Array2D<C>& coded, const Layout& layout, SampleType type, void* out) {
    const CodedIndex at(layout);
    const C* c = coded.data();
    const std::uint64_t L = layout.plain_cols;
    return with_type(type, [&](auto tag) {
        using U = decltype(tag);
        U* o = static_cast<U*>(out);
        const IntRange range = is_float(type) ? IntRange{0, 0} : narrowing_range(type);
        return over_ranges(layout, [&](std::size_t, std::uint64_t i0, std::uint64_t i1) -> std::expected<void, ChunkError> {
            if constexpr (std::is_integral_v<U> && std::is_integral_v<C>) {
                // Values out of range: the loop below finds the first.
                if (at.transposed && !narrow_transposed(c, at, o, L, i0, i1, range)) return {};
            }
            for (std::uint64_t p = i0 / L, j0 = i0 % L; p * L < i1; ++p, j0 = 0) {
                U* row = o + p * L;
                const std::uint64_t j1 = std::min(L, i1 - p * L);
                if constexpr (std::is_integral_v<U> && std::is_integral_v<C>) {
                    // Adjacent coded places (every layout but the transposed
                    // fold): convert the run in a loop the compiler
                    // vectorises, noting whether any value falls outside the
                    // type; only then look for the first such value below.
                    if (!at.transposed && !narrow_run(c + at(p, j0), row + j0, j1 - j0, range)) continue;
                }
                for (std::uint64_t j = j0; j < j1; ++j) {
                    const C v = c[at(p, j)];
                    if constexpr (std::is_integral_v<U> != std::is_integral_v<C>) {
                        fail("narrow_samples: the coded type does not match the sample type");
                    } else if constexpr (std::is_integral_v<U>) {
                        if constexpr (!std::is_same_v<U, std::int32_t>) {
                            if (v < range.lo || v > range.hi)
                                return std::unexpected(ChunkError::corrupt("corrupt stream: decoded value " + std::to_string(v) +
                                                             " does not fit " + std::string(sample_type_name(type))));
                        }
                        row[j] = static_cast<U>(v);
                    } else {
                        row[j] = static_cast<U>(v);
                        if constexpr (std::is_same_v<U, float>) {
                            // A stream of float32 samples never decodes beyond float32's range.
                            if (!std::isfinite(row[j]) && std::isfinite(v))
                                return std::unexpected(ChunkError::corrupt("corrupt stream: decoded value " + number_text(v) +
                                                             " does not fit float32"));
                        }
                    }
                }
            }
            return {};
        });
    });
}

}  // namespace

std::expected<void, ChunkError> narrow_samples(const Array2D<std::int32_t>& coded, const Layout& layout,
                                               SampleType type, void* out) {
    return narrow_any(coded, layout, type, out);
}

std::expected<void, ChunkError> narrow_samples(const Array2D<double>& coded, const Layout& layout, SampleType type,
                                               void* out) {
    return narrow_any(coded, layout, type, out);
}

void restore_missing(const MissingValues& missing, SampleType type, void* out) {
    auto* o = static_cast<std::uint8_t*>(out);
    missing.for_each_run([&](std::uint64_t start, std::uint64_t length, std::uint64_t pattern) {
        if (type == SampleType::Float32) {
            const auto bits = static_cast<std::uint32_t>(pattern);
            for (std::uint64_t i = start; i < start + length; ++i) std::memcpy(o + i * 4, &bits, 4);
        } else {
            for (std::uint64_t i = start; i < start + length; ++i) std::memcpy(o + i * 8, &pattern, 8);
        }
    });
}

}  // namespace morvex
