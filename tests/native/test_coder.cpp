// The array-to-stream coder: the header reader, decoding into the caller's
// views, and the stream-size bound. Every encode and decode call configures
// the process-wide pool, which this process never builds (see test_grid.cpp),
// so those cases run in fork children and report their problems as text.
#include <algorithm>
#include <cmath>
#include <functional>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "check.hpp"
#include "child_process.hpp"
#include "codec/blocks/blocks.hpp"
#include "codec/coder.hpp"
#include "core/entropy/coded_array.hpp"

using namespace morvex;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Callers build the text before the call, whether or not the check holds, so it must be valid to
// compute in both cases.
void note(std::string& problems, bool ok, const std::string& what) {
    if (!ok) problems += what + "; ";
}

// Runs body in a fork child; the case fails with whatever problems it returns.
void in_child(const std::function<std::string()>& body) {
    const auto run = testing::run_in_child(body, 120);
    // A child that crashes may leave no report, so a clean exit is checked apart from the text.
    CHECK(run.exited_ok);
    CHECK_EQ(run.report, std::string());
}

// A sine of amplitude 900 with a small pattern of 0 to 22 on top: smooth but not trivial, positive
// and negative, and the same on each call, so results can be compared with a second copy.
Array2D<std::int32_t> wave(std::size_t rows, std::size_t cols) {
    Array2D<std::int32_t> a(rows, cols);
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < cols; ++j)
            a(i, j) = static_cast<std::int32_t>(900.0 * std::sin(0.07 * static_cast<double>(j + 3 * i))) +
                      static_cast<std::int32_t>((i * 31 + j * 17) % 23);
    return a;
}

// Turns a coded stream into plain bytes. A failed encode is noted in problems and gives an empty
// vector, so the case goes on and its report still shows the first cause.
Bytes encoded(const std::expected<EncodedStream, CodecError>& s, std::string& problems) {
    if (!s) {
        problems += "encode: " + s.error().display() + "; ";
        return {};
    }
    // write fills a buffer of exactly size() bytes that the caller provides.
    Bytes out(s->size());
    s->write(out.data());
    return out;
}

}  // namespace

TEST(coder_stream_info_reads_the_frame_without_decoding) {
    in_child([] {
        std::string p;
        const auto a = wave(5, 7);
        // In the order of the checks below: blocks of 2 rows by 3 columns, 2 levels, order 3. The
        // check of params also pins what for_encoder derives from them: row_levels of 2 and
        // removed row means.
        const CodecParams params = CodecParams::for_encoder(2, 3, 2, 3);
        Bytes s = encoded(encode_stream(a.view(), params), p);
        // The reader must find the end of the section from the header, not from the buffer's
        // length, so section_end is expected 3 bytes before the end.
        s.insert(s.end(), {1, 2, 3});  // trailing bytes
        auto info = read_stream_info(s);
        if (!info) return "read_stream_info: " + info.error().display();
        note(p, info->kind == QuantizerKind::Lossless && !info->step, "kind");
        note(p, info->rows == 5 && info->cols == 7, "shape");
        note(p, info->params.block_rows == 2 && info->params.block_cols == 3 && info->params.levels == 2 &&
                    info->params.row_levels == 2 && info->params.order == 3 && info->params.remove_row_means,
             "params");
        note(p, info->block_count == 9u, "block count");  // 3 bands of rows x 3 of columns
        // The 26 bytes are the fixed fields: magic 4, version 1, record length 4, kind 1, and four
        // fields of 4 bytes each. The hand-built stream in the next test shows the same order.
        note(p, info->section_offset == 26 + kParamRecordSize, "section offset");
        note(p, info->section_end == s.size() - 3 && info->section_end == info->section_offset + info->section_length,
             "section end");

        Array2D<double> x(3, 4);
        for (std::size_t k = 0; k < x.size(); ++k) x.data()[k] = 0.37 * static_cast<double>(k);
        const Bytes u = encoded(encode_stream(std::as_const(x).view(), 0.1f, params), p);
        auto uinfo = read_stream_info(u);
        if (!uinfo) return "read_stream_info: " + uinfo.error().display();
        // 0.1f is compared exactly, so the step must come back as the same 32-bit float.
        note(p, uinfo->kind == QuantizerKind::Uniform && uinfo->step == 0.1f, "uniform step");
        // The section starts 4 bytes later than in the lossless stream, the size of a float step.
        // Nothing was appended here, so it ends with the buffer.
        note(p, uinfo->section_offset == 26 + kParamRecordSize + 4 && uinfo->section_end == u.size(),
             "uniform section");
        return p;
    });
}

TEST(coder_stream_info_keeps_the_readers_errors_and_order) {
    // Built by hand: no encode, so no pool. Magic, version and kind are
    // CodecError::Format; a stream cut short is an internal failure.
    Bytes s = {'M', 'O', 'R', 'V', 1, 17, 0, 0, 0};
    // The parameter record: 17 zero bytes, the length that the field before it declares.
    s.resize(s.size() + 17);
    // The quantizer kind, at offset 9 + 17 = 26. The value 2 is accepted here, and 3 is refused
    // further down.
    s.push_back(2);
    // After the first four zeros come a 1 x 1 shape and a section length of 3, then the three
    // section bytes.
    s.insert(s.end(), {0, 0, 0, 0, /*rows*/ 1, 0, 0, 0, /*cols*/ 1, 0, 0, 0, /*L*/ 3, 0, 0, 0, 1, 0, 0});
    auto info = read_stream_info(s);
    // The header is accepted although the section holds no usable blocks, since this reader does
    // not decode them.
    REQUIRE(info.has_value());
    CHECK(!info->block_count.has_value());  // a section of 3 bytes holds no count
    CHECK_EQ(info->section_length, 3u);

    Bytes bad = s;
    // Each damaged copy starts again from s and changes one byte, so only one field can cause the
    // error.
    bad[0] = 'X';
    CHECK_EQ(read_stream_info(bad).error().display(), std::string("Format error: bad magic"));
    bad = s;
    bad[4] = 2;
    CHECK_EQ(read_stream_info(bad).error().display(), std::string("Format error: unsupported version"));
    bad = s;
    bad[26] = 3;
    CHECK_EQ(read_stream_info(bad).error().display(), std::string("Format error: unknown quantizer kind"));
    // Without the last byte the section has 2 of its 3 declared bytes. Comparing the two readers
    // with each other, not with a fixed text, keeps their failures alike when the wording changes.
    CHECK_EQ(testing::internal_failure_of([&] { (void)read_stream_info(Bytes(s.begin(), s.end() - 1)); }),
             testing::internal_failure_of([&] { (void)read_stream(Bytes(s.begin(), s.end() - 1)); }));
    // An empty buffer must fail as well; any text but "no failure" will do.
    CHECK(testing::internal_failure_of([&] { (void)read_stream_info(Bytes{}); }) != "no failure");
}

TEST(coder_decodes_into_views_of_any_layout) {
    in_child([] {
        std::string p;
        const auto a = wave(23, 17);
        // Blocks of 8 x 5 do not divide 23 x 17: the last band has 7 rows and the last column
        // block 2 columns, so partial blocks are written through each view too.
        const CodecParams params = CodecParams::for_encoder(8, 5, 1, 2);
        const Bytes s = encoded(encode_stream(a.view(), params, {2}), p);
        // Row-major, column-major, reversed rows and columns, rows apart.
        std::vector<std::int32_t> storage(40 * 40, -7);
        // Strides count elements here, not bytes, row stride first. The reversed view starts at
        // data[22 * 40 + 16] = data[896] and walks back to data[0]. The last one leaves a gap
        // after each sample and ends at data[22 * 40 + 32] = data[912], within the 1600 elements.
        const View2D<std::int32_t> views[] = {
            View2D<std::int32_t>(storage.data(), 23, 17, 17, 1),
            View2D<std::int32_t>(storage.data(), 23, 17, 1, 23),
            View2D<std::int32_t>(storage.data() + 22 * 40 + 16, 23, 17, -40, -1),
            View2D<std::int32_t>(storage.data(), 23, 17, 40, 2),
        };
        for (const auto& v : views) {
            auto r = decode_stream(s, v, {2});
            // The text is computed even on success, and error() may not be called on a result that
            // holds a value, hence the choice.
            note(p, r.has_value(), r ? "" : r.error().display());
            note(p, testing::same_values<std::int32_t>(v, a.view()), "decoded view differs");
        }

        Array2D<double> x(9, 11);
        for (std::size_t k = 0; k < x.size(); ++k) x.data()[k] = std::sin(0.3 * static_cast<double>(k)) * 50.0;
        const Bytes u = encoded(encode_stream(std::as_const(x).view(), 0.25f, params), p);
        auto whole = decode_stream(u);
        if (!whole) return "decode: " + whole.error().display();
        // A step of 0.25 loses detail, so the reference is the stream decoded into its own array,
        // not x. The reference points into whole, which must stay alive until the comparison.
        const auto& expected = std::get<Array2D<double>>(*whole);
        Array2D<double> cm(11, 9);
        // The same 99 elements seen as 9 x 11 by columns: element (i, j) lies at j * 9 + i, so the
        // next row is 1 away and the next column 9.
        const View2D<double> out(cm.data(), 9, 11, 1, 9);
        note(p, decode_stream(u, out).has_value(), "uniform into a column-major view");
        note(p, testing::same_values<double>(out, expected.view()), "uniform view differs");
        return p;
    });
}

TEST(coder_refuses_an_output_of_the_wrong_kind_or_shape_before_writing) {
    in_child([] {
        std::string p;
        const auto a = wave(4, 6);
        const Bytes s = encoded(encode_stream(a.view(), CodecParams{}), p);
        // The fill of 5 is a marker: both outputs must still hold it after the refusals.
        std::vector<double> f(24, 5.0);
        auto r = decode_stream(s, View2D<double>::contiguous(f.data(), 4, 6));
        note(p, !r && r.error().kind() == CodecError::Kind::OutputMismatch &&
                    r.error().display() ==
                        "Output mismatch: the stream holds a 4 x 6 int32 array, the output is 4 x 6 float64",
             r ? "decoded" : r.error().display());
        // 6 x 4 has the same 24 samples and the right type, so only the shape can be the reason.
        std::vector<std::int32_t> n(24, 5);
        r = decode_stream(s, View2D<std::int32_t>::contiguous(n.data(), 6, 4));
        note(p, !r && r.error().display() ==
                          "Output mismatch: the stream holds a 4 x 6 int32 array, the output is 6 x 4 int32",
             r ? "decoded" : r.error().display());
        note(p, f == std::vector<double>(24, 5.0) && n == std::vector<std::int32_t>(24, 5), "output written");
        // A damaged stream keeps its own error, which comes first.
        Bytes bad = s;
        bad[0] = 0;
        // The magic is damaged and the output is of the wrong kind at once, which shows which
        // error wins.
        r = decode_stream(bad, View2D<double>::contiguous(f.data(), 4, 6));
        note(p, !r && r.error().display() == "Format error: bad magic", "format error first");
        return p;
    });
}

TEST(coder_writes_the_same_stream_into_every_kind_of_memory) {
    in_child([] {
        std::string p;
        const auto a = wave(30, 41);
        const CodecParams params = CodecParams::for_encoder(7, 9, 1, 1);
        auto s = encode_stream(a.view(), params);
        if (!s) return s.error().display();
        Bytes written(s->size());
        s->write(written.data());
        // A second encode of the same array serves write_and_release and leaves s whole for
        // to_vector. The comparison thus also needs two encodes of one input to give the same
        // bytes.
        auto again = encode_stream(a.view(), params);
        Bytes released(again->size());
        again->write_and_release(released.data());
        note(p, written == released, "write_and_release differs");
        // to_vector is called on a moved stream and may take its storage, so this comes after the
        // other use of s.
        note(p, std::move(*s).to_vector() == written, "to_vector differs");
        return p;
    });
}

TEST(coder_bound_is_reached_by_a_coded_array_of_extremes) {
    // The 33 bits a sample of the bound are what -2^31 costs.
    for (std::size_t cols : {1u, 2u, 7u, 8u, 1000u}) {
        // At 33 bits a sample, one column of three rows takes 99 bits and eight columns take 792
        // bits, or 99 bytes, so the samples end both inside a byte and on its edge.
        Array2D<std::int32_t> a(3, cols);
        for (std::size_t k = 0; k < a.size(); ++k) a.data()[k] = std::numeric_limits<std::int32_t>::min();
        auto coded = compress_residuals(std::as_const(a).view());
        REQUIRE(coded.has_value());
        // Equality, not just an upper limit: a bound larger than needed would fail here as well.
        CHECK_EQ(coded->size(), coded_array_bound(3, cols));
    }
}

TEST(coder_stream_never_exceeds_encode_bound) {
    in_child([] {
        std::string p;
        std::mt19937 rng(11);
        const std::int32_t lo = std::numeric_limits<std::int32_t>::min(), hi = std::numeric_limits<std::int32_t>::max();
        auto fill = [&](std::size_t rows, std::size_t cols, int kind) {
            Array2D<std::int32_t> a(rows, cols);
            for (std::size_t i = 0; i < rows; ++i)
                for (std::size_t j = 0; j < cols; ++j) {
                    switch (kind) {
                        // Neighbours along rows and columns differ by the full int32 range, which
                        // strains the differences taken at higher orders.
                        case 0: a(i, j) = (i + j) % 2 ? lo : hi; break;           // alternating extremes
                        case 1: a(i, j) = static_cast<std::int32_t>(rng()); break;  // random int32
                        case 2: a(i, j) = j % 2 ? lo : 0; break;                   // extremes and zeros
                        // Row 0 is all zeros and the values grow with both indexes. The largest,
                        // 63 * 7919 * 80 = 39911760, fits int32.
                        default: a(i, j) = static_cast<std::int32_t>(i * 7919u * (j + 1)); break;
                    }
                }
            return a;
        };
        struct Shape {
            std::size_t rows, cols, br, bc;
        };
        // The last two fields are the block size. 5 x 7 with 1 x 1 blocks has one block per
        // sample, so the cost per block weighs most; 64 x 80 is a single block; 65535 is the
        // widest block the record can hold, far wider than its array.
        const Shape shapes[] = {{1, 1, 1, 1}, {5, 7, 1, 1}, {9, 4, 1, 2}, {4, 9, 2, 1}, {13, 11, 3, 5},
                                {64, 80, 64, 80}, {40, 33, 7, 65535}};
        double worst = 0;
        // 7 shapes, 4 fills, 3 level counts and 3 orders make 252 cases, each coded both
        // losslessly and with a step.
        for (const Shape& sh : shapes)
            for (int kind = 0; kind < 4; ++kind)
                for (std::uint64_t levels : {0u, 1u, 3u})
                    for (std::uint64_t order : {0u, 1u, 6u}) {
                        const auto a = fill(sh.rows, sh.cols, kind);
                        const CodecParams params = CodecParams::for_encoder(sh.br, sh.bc, levels, order);
                        const std::string what = std::to_string(sh.rows) + "x" + std::to_string(sh.cols) + " kind " +
                                                 std::to_string(kind) + " levels " + std::to_string(levels) +
                                                 " order " + std::to_string(order);
                        auto bound = encode_bound(sh.rows, sh.cols, params, QuantizerKind::Lossless);
                        auto s = encode_stream(a.view(), params);
                        if (!bound || !s) return "failed: " + what;
                        note(p, s->size() <= *bound, what + ": " + std::to_string(s->size()) + " > " +
                                                         std::to_string(*bound));
                        // Keeps the fullest use of the bound over the lossless cases for the check
                        // after the loops.
                        worst = std::max(worst, static_cast<double>(s->size()) / static_cast<double>(*bound));

                        Array2D<double> x(sh.rows, sh.cols);
                        // Even 7919 becomes 7919000, about 7.9e9 steps of 1e-3 and beyond int32,
                        // so nonzero samples of the last fill are pushed to the limits as well.
                        for (std::size_t k = 0; k < x.size(); ++k) x.data()[k] = a.data()[k] * 1e3;  // saturates
                        auto ubound = encode_bound(sh.rows, sh.cols, params, QuantizerKind::Uniform);
                        auto u = encode_stream(std::as_const(x).view(), 1e-3f, params);
                        if (!ubound || !u) return "failed: uniform " + what;
                        note(p, u->size() <= *ubound, "uniform " + what);
                        // The two kinds may differ only by the 4 extra bytes of the uniform
                        // header.
                        note(p, *ubound == *bound + 4, "uniform bound " + what);
                    }
        // Without this a needlessly huge bound would pass all the checks above; at least one
        // stream must fill more than 90% of it.
        note(p, worst > 0.9, "the bound is loose: largest stream / bound = " + std::to_string(worst));
        return p;
    });
}

TEST(coder_bound_fails_where_encode_fails_before_coding) {
    const Array2D<std::int32_t> a(3, 3);
    // Parameters the record cannot hold, an empty array, and a zero block
    // size (an internal failure, as in the grid).
    CHECK_EQ(encode_bound(3, 3, CodecParams::for_encoder(65536, 1, 1, 1), QuantizerKind::Lossless).error().display(),
             std::string("Integer conversion error: out of range integral type conversion attempted"));
    // The shape alone decides: no samples are passed to encode_bound, so it can refuse what
    // encode_stream would refuse without any data.
    CHECK_EQ(encode_bound(0, 3, CodecParams{}, QuantizerKind::Lossless).error().display(),
             std::string("Empty data: expected non-empty input"));
    // 2^32 is one more than a 32-bit field can hold. Only part of the message is matched, so the
    // rest of its wording may change.
    CHECK(encode_bound(std::uint64_t{1} << 32, 3, CodecParams{}, QuantizerKind::Lossless)
              .error()
              .display()
              .find("32-bit shape fields") != std::string::npos);
    // A zero block size is not returned as a CodecError but raised as an internal failure, so it
    // has to be caught by the helper; its text must name the parameter.
    CHECK(testing::internal_failure_of([&] {
              (void)encode_bound(3, 3, CodecParams::for_encoder(0, 4, 1, 1), QuantizerKind::Lossless);
          }).find("block_rows") != std::string::npos);
    // The same errors from encode_stream, in a child (it configures the pool).
    in_child([&] {
        std::string p;
        // The array itself is valid, so the block size of 65536 is the only thing to refuse.
        auto r = encode_stream(a.view(), CodecParams::for_encoder(65536, 1, 1, 1));
        note(p, !r && r.error().kind() == CodecError::Kind::IntegerConversion, "record");
        // The pointer is real and only the row count is zero, so the emptiness must be found from
        // the shape.
        auto e = encode_stream(View2D<const std::int32_t>(a.data(), 0, 3, 3, 1), CodecParams{});
        note(p, !e && e.error().display() == "Empty data: expected non-empty input", "empty");
        return p;
    });
}
