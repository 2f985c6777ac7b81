// The chunk layer from plain C++, as the HDF5 filter and the C library use it: every sample type
// through encode_chunk and decode_chunk with a reversed-stride input, and the refusals that come
// before any allocation. Coding builds the global pool, so it runs in a fork child: this process
// never builds one (see test_pool.cpp).
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "check.hpp"
#include "child_process.hpp"
#include "chunks/chunk.hpp"

using namespace morvex;

namespace {

// Filled by note inside the fork child, so the parent's copy does not change. The child returns it
// as its report, and an empty string means that each check held.
std::string problems;  // of the child's round trips

void note(bool ok, const char* what, SampleType type) {
    if (!ok) problems += std::string(what) + " (" + std::string(sample_type_name(type)) + "); ";
}

// Encodes three rows that lie backwards in memory, decodes them into a contiguous array and
// compares the bytes. Failures go to problems through note; only a failed encode ends the run
// early, as there is then no stream to test. Integer types pass an empty step, floating-point
// types a real one.
template <class T>
void round_trip(SampleType type, std::optional<double> step) {
    const std::vector<std::uint64_t> dims = {3, 700};
    std::vector<T> data(3 * 700);
    // The values are whole numbers from 0 to 100, so they fit even int8, and with a step of 1.0
    // each one lies on a quantizer level. That is why the floating-point types can be compared
    // byte for byte too.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<T>((i * 37) % 101);
    // The rows in reverse order: element (i, j) at data[(2 - i) * 700 + j].
    const std::vector<std::int64_t> strides = {-700 * static_cast<std::int64_t>(sizeof(T)), sizeof(T)};
    ChunkSettings settings;
    settings.step = step;
    settings.threads = 1;
    // Strides are in bytes, and the pointer names element (0, 0) of the logical array, which is
    // the start of the last row in memory. For int32 the strides are -2800 and 4: row 1 starts at
    // data[700] and row 2 at data[0].
    auto chunk = encode_chunk({data.data() + 2 * 700, type, dims, strides}, settings);
    note(chunk.has_value(), "encode failed", type);
    if (!chunk) return;
    const std::vector<std::uint8_t> stream = chunk->bytes();
    auto info = read_chunk_info(stream);
    // No layout is set above, so this also pins what the default settings choose for 3 x 700.
    note(info && info->type == type && info->layout.kind == LayoutKind::Fold, "info", type);
    std::vector<T> out(data.size());
    note(decode_chunk(stream, {out.data(), type, dims}).has_value(), "decode failed", type);
    // Output row 0 must equal data[1400] to data[2099], the row that comes last in memory.
    for (std::size_t i = 0; i < 3; ++i)
        note(std::memcmp(&out[i * 700], &data[(2 - i) * 700], 700 * sizeof(T)) == 0, "samples differ", type);
    // The wrong type or shape is refused before anything is decoded into `out`.
    const std::vector<std::uint64_t> other = {700, 3};
    // 700 x 3 holds the same 2100 samples, so a check of the total count alone would let it
    // through.
    note(!decode_chunk(stream, {out.data(), type, other}).has_value(), "shape accepted", type);
    // The wrong type is Int8, except for an Int8 stream, which gets UInt8: one byte as well,
    // different only in sign.
    const SampleType wrong = type == SampleType::Int8 ? SampleType::UInt8 : SampleType::Int8;
    note(!decode_chunk(stream, {out.data(), wrong, dims}).has_value(), "type accepted", type);
}

}  // namespace

TEST(chunks_every_sample_type_round_trips_from_cpp) {
    // Each call adds to the same string, so one report covers all eight types and names the type
    // at each failure.
    const auto run = testing::run_in_child([] {
        round_trip<std::int8_t>(SampleType::Int8, {});
        round_trip<std::uint8_t>(SampleType::UInt8, {});
        round_trip<std::int16_t>(SampleType::Int16, {});
        round_trip<std::uint16_t>(SampleType::UInt16, {});
        round_trip<std::int32_t>(SampleType::Int32, {});
        round_trip<std::uint32_t>(SampleType::UInt32, {});
        round_trip<float>(SampleType::Float32, 1.0);
        round_trip<double>(SampleType::Float64, 1.0);
        return problems;
    });
    CHECK(run.exited_ok);
    CHECK_EQ(run.report, std::string());
}

TEST(chunks_layout_rule_and_fold_width) {
    // The expected widths are powers of two from 64 to 2048. 64 and 65 samples share the lowest,
    // and 2^40 samples get no more than 936001 do.
    CHECK_EQ(fold_width(64), 64u);
    CHECK_EQ(fold_width(65), 64u);
    CHECK_EQ(fold_width(10000), 256u);
    CHECK_EQ(fold_width(86400), 512u);
    CHECK_EQ(fold_width(936001), 2048u);
    CHECK_EQ(fold_width(std::uint64_t{1} << 40), 2048u);
    struct Case {
        std::vector<std::uint64_t> dims;
        LayoutKind kind;
        std::uint64_t width;
    };
    // The pairs sit on both sides of a choice: 96 columns beside 1000 rows are still transposed
    // and 97 are not, and 12 long rows are folded where 16 shorter ones stay plain. In the plain
    // cases the width is the last dimension, also for three dimensions. {10000, 2} gets 256, the
    // same as fold_width(10000).
    const Case cases[] = {
        {{100000}, LayoutKind::Fold, 512},       {{4, 5000}, LayoutKind::Fold, 128},
        {{12, 10000}, LayoutKind::Fold, 256},    {{16, 3675}, LayoutKind::Plain, 3675},
        {{10000, 2}, LayoutKind::TransposedFold, 256}, {{1000, 96}, LayoutKind::TransposedFold, 1000},
        {{1000, 97}, LayoutKind::Plain, 97},     {{4233, 1411}, LayoutKind::Plain, 1411},
        {{64}, LayoutKind::Plain, 64},           {{2, 3, 500}, LayoutKind::Plain, 500},
    };
    for (const Case& c : cases) {
        auto l = choose_layout(c.dims, LayoutChoice::Auto);
        // The dereferences below rely on this check.
        REQUIRE(l.has_value());
        CHECK_EQ(static_cast<int>(l->kind), static_cast<int>(c.kind));
        CHECK_EQ(l->width, c.width);
    }
}

namespace {

// A 2 x 300 int32 stream of values 0..999 (no trailer), with the given trailer sections after it.
std::vector<std::uint8_t> int32_stream_with(const std::vector<std::pair<std::uint8_t, std::uint8_t>>& sections,
                                            bool checksum) {
    std::vector<std::int32_t> data(600);
    // Sample 19 is 19 * 7 = 133, the first one above 127; the int8 case further down expects
    // exactly this value in its error text.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::int32_t>((i * 7) % 1000);
    auto coded = encode_stream(View2D<const std::int32_t>::contiguous(data.data(), 2, 300), CodecParams{},
                               CoderOptions{1, Notices::Quiet});
    if (!coded) return {};
    TrailerWriter trailer;
    // Each section carries one byte. The span points into the caller's pair, which outlives the
    // trailer writer.
    for (const auto& [id, byte] : sections) trailer.add(id, std::span<const std::uint8_t>(&byte, 1));
    // Sized for both parts at once: the coded stream first, the trailer straight after it.
    std::vector<std::uint8_t> s(coded->size() + trailer.size(checksum));
    coded->write(s.data());
    // The checksum is taken from the bytes already in s, so the coded stream must be written
    // before this line. It covers the stream but not the trailer.
    trailer.write(s.data() + coded->size(), checksum, parallel_crc32c({s.data(), coded->size()}));
    return s;
}

}  // namespace

// Every chunk-layer error carries the kind a front end maps (a Python exception class, a C status),
// with the text users have always seen.
TEST(chunks_errors_carry_their_kind) {
    const auto run = testing::run_in_child([]() -> std::string {
        std::string report;
        // Adds to the report only when a call succeeds or fails in the wrong way, so an empty
        // report means success. An empty text checks the kind alone.
        const auto expect = [&](const char* what, const auto& r, ErrorKind kind, const std::string& text) {
            if (r) {
                report += std::string(what) + ": succeeded; ";
            } else if (r.error().kind() != kind || (!text.empty() && r.error().display() != text)) {
                report += std::string(what) + ": " + std::string(error_kind_name(r.error().kind())) + " '" +
                          r.error().display() + "'; ";
            }
        };
        const std::vector<std::uint64_t> dims = {2, 300};
        const std::vector<std::int64_t> i32_strides = {1200, 4};
        std::vector<std::int32_t> ints(600, 5);
        ChunkSettings plain;
        plain.threads = 1;
        // The plain layout keeps the coded array at 2 x 300, the shape that the max_work message
        // below spells out.
        plain.layout = LayoutChoice::Plain;
        ChunkSettings stepped = plain;
        stepped.step = 0.5;
        expect("integers with a step", encode_chunk({ints.data(), SampleType::Int32, dims, i32_strides}, stepped),
               ErrorKind::Argument,
               "a step applies to float32 and float64 samples; int32 samples are coded losslessly without one");
        // The int32 buffer can stand in for float32 because both take 4 bytes a sample; the
        // missing step is what gets refused.
        expect("float without step",
               encode_chunk({ints.data(), SampleType::Float32, dims, i32_strides}, plain), ErrorKind::Argument,
               "float32 samples need a step (the uniform quantizer's step)");
        ChunkSettings huge_block = plain;
        // Block sizes are stored in 16 bits, whose largest value is 65535.
        huge_block.block_rows = 70000;
        expect("block above 65535", encode_chunk({ints.data(), SampleType::Int32, dims, i32_strides}, huge_block),
               ErrorKind::Argument, "Integer conversion error: out of range integral type conversion attempted");

        auto chunk = encode_chunk({ints.data(), SampleType::Int32, dims, i32_strides}, plain);
        if (!chunk) return "encode failed: " + chunk.error().display();
        // This intact stream is the source of the damaged copies and of the limit cases below, so
        // each of those differs from a good decode in one respect.
        const std::vector<std::uint8_t> good = chunk->bytes();
        std::vector<std::uint8_t> magic = good, flipped = good;
        magic[0] = 'X';
        flipped[100] ^= 0x10;  // inside the block section
        // Three bytes are one short of the four-byte magic, so the length is reported rather than
        // the content.
        const std::vector<std::uint8_t> cut(good.begin(), good.begin() + 3);
        expect("bad magic", read_chunk_info(magic), ErrorKind::Format, "Format error: bad magic");
        expect("cut short", read_chunk_info(cut), ErrorKind::Format,
               "Format error: stream ends early: 4 bytes needed, 3 given");
        // 0x85 is the 133 of the message.
        expect("unknown critical section", read_chunk_info(int32_stream_with({{0x85, 0}}, true)), ErrorKind::Format,
               "unsupported trailer section 133");
        std::vector<std::int32_t> out(600);
        const ChunkOutput target{out.data(), SampleType::Int32, dims};
        expect("checksum", decode_chunk(flipped, target), ErrorKind::Corrupt, "checksum mismatch");
        // The 0x82 section declares int8 over samples coded as int32, so the trailer and its
        // checksum are in order and only the decoded values contradict the declared type.
        const std::vector<std::uint8_t> int8_over_1000 =
            int32_stream_with({{0x82, static_cast<std::uint8_t>(SampleType::Int8)}}, true);
        std::vector<std::int8_t> narrow(600);
        // Samples 0 to 18 are at most 126 and fit; sample 19 is 133 and does not.
        expect("value beyond the type", decode_chunk(int8_over_1000, {narrow.data(), SampleType::Int8, dims}),
               ErrorKind::Corrupt, "corrupt stream: decoded value 133 does not fit int8");
        DecodeOptions limited;
        // One below the 600 samples of the stream, so the limit is tested right at its edge.
        limited.max_samples = 599;
        expect("max_samples", decode_chunk(good, target, limited), ErrorKind::Limit,
               "the stream declares 600 samples, more than the limit of 599 (max_samples, --max-samples: raise "
               "it, or lift it with 0)");
        DecodeOptions costly;
        costly.max_work = 1199;  // 600 samples at order 1
        expect("max_work", decode_chunk(good, target, costly), ErrorKind::Limit,
               "decoding the stream costs 1200 sample steps (2 x 300 samples x (order 1 + 1)), more than the limit "
               "of 1199 (max_work, --max-work: raise it, or lift it with 0)");
        // Cut at the end of its block section, the stream has no trailer: a legacy stream only when asked.
        const ChunkInfo info = *read_chunk_info(good);
        const std::vector<std::uint8_t> bare(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(info.container_size));
        // Without the legacy option the same bytes must be refused, and the next call accepts them
        // with it.
        expect("no trailer", decode_chunk(bare, target), ErrorKind::Format, "");
        DecodeOptions legacy;
        legacy.legacy = true;
        if (!decode_chunk(bare, target, legacy)) report += "legacy stream refused; ";
        // Size and shape agree with the stream and only the signedness differs. The kind is
        // Argument because the stream is intact and the caller's request is wrong.
        expect("expected type", decode_chunk(good, {out.data(), SampleType::UInt32, dims}), ErrorKind::Argument,
               "the stream holds int32 samples, expected uint32");
        // The flag is set before decoding starts, so the result does not depend on timing. The
        // options hold only its address, so it must outlive the call.
        const std::atomic<bool> stop{true};
        DecodeOptions stopped;
        stopped.stop.flag = &stop;
        expect("stopped", decode_chunk(good, target, stopped), ErrorKind::Interrupted, "interrupted");
        return report;
    });
    CHECK(run.exited_ok);
    CHECK_EQ(run.report, std::string());
}
