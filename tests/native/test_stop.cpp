// Stopping a call early (codec/pool/stop.hpp): hooks that never stop change
// no stream and no array, a stop requested before or during a call ends it
// with CodecError::Interrupted on every path (one block on the calling thread,
// one long block on the pool, many blocks), and the poll runs on the calling
// thread only. The calls build the process-wide pool, so each case runs in a
// fork child.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "check.hpp"
#include "child_process.hpp"
#include "codec/coder.hpp"

using namespace morvex;

namespace {

using Bytes = std::vector<std::uint8_t>;

void in_child(const std::function<std::string()>& body) {
    const auto run = testing::run_in_child(body, 300);
    CHECK(run.exited_ok);
    CHECK_EQ(run.report, std::string());
}

Array2D<std::int32_t> samples(std::size_t rows, std::size_t cols) {
    Array2D<std::int32_t> a(rows, cols);
    for (std::size_t k = 0; k < a.size(); ++k)
        a.data()[k] = static_cast<std::int32_t>((k * 2654435761u) % 4001) - 2000 + static_cast<std::int32_t>(k % 97);
    return a;
}

Bytes bytes_of(std::expected<EncodedStream, CodecError> s) {
    if (!s) return {};
    return std::move(*s).to_vector();
}

bool interrupted(const CodecError& e) { return e.kind() == CodecError::Kind::Interrupted; }

struct Shape {
    std::size_t rows, cols;
    CodecParams params;
    const char* what;
};

// One small block (coded on the calling thread), one long block (on the pool,
// its fits and passes sliced: 512-sample segments at order 200), many blocks.
const Shape kShapes[] = {
    {40, 30, CodecParams::for_encoder(1000, 1000, 1, 3), "one small block"},
    {512, 512, CodecParams::for_encoder(512, 512, 0, 200), "one long block"},
    {300, 260, CodecParams::for_encoder(64, 50, 1, 2), "many blocks"},
    {600, 640, CodecParams::for_encoder(600, 640, 2, 130), "one long block of four parts"},
};

}  // namespace

TEST(stop_hooks_that_never_stop_change_nothing) {
    in_child([] {
        std::string p;
        std::atomic<bool> never{false};
        CoderOptions hooked{2};
        hooked.stop = {[](void*) { return false; }, nullptr, &never};
        for (const Shape& s : kShapes) {
            const auto a = samples(s.rows, s.cols);
            const Bytes plain = bytes_of(encode_stream(a.view(), s.params, CoderOptions{2}));
            const Bytes with = bytes_of(encode_stream(a.view(), s.params, hooked));
            if (plain.empty() || with != plain) p += std::string(s.what) + ": stream differs; ";
            Array2D<double> x(s.rows, s.cols);
            for (std::size_t k = 0; k < x.size(); ++k) x.data()[k] = 0.25 * a.data()[k];
            if (bytes_of(encode_stream(std::as_const(x).view(), 0.5f, s.params, hooked)) !=
                bytes_of(encode_stream(std::as_const(x).view(), 0.5f, s.params, CoderOptions{2})))
                p += std::string(s.what) + ": uniform stream differs; ";
            auto back = decode_stream(with, hooked);
            const auto* ints = back ? std::get_if<Array2D<std::int32_t>>(&*back) : nullptr;
            if (ints == nullptr || !std::equal(ints->data(), ints->data() + ints->size(), a.data()))
                p += std::string(s.what) + ": decode differs; ";
            Array2D<std::int32_t> into(s.rows, s.cols);
            if (!decode_stream(with, into.view(), hooked) || !std::equal(into.data(), into.data() + into.size(), a.data()))
                p += std::string(s.what) + ": decode into a view differs; ";
        }
        return p;
    });
}

TEST(stop_requested_before_a_call_ends_it_on_every_path) {
    in_child([] {
        std::string p;
        std::atomic<bool> raised{true};
        CoderOptions o{2};
        o.stop.flag = &raised;
        for (const Shape& s : kShapes) {
            const auto a = samples(s.rows, s.cols);
            const Bytes stream = bytes_of(encode_stream(a.view(), s.params, CoderOptions{2}));
            auto e = encode_stream(a.view(), s.params, o);
            if (e || !interrupted(e.error())) p += std::string(s.what) + ": encode not interrupted; ";
            auto d = decode_stream(stream, o);
            if (d || !interrupted(d.error())) p += std::string(s.what) + ": decode not interrupted; ";
            if (!d && d.error().display() != "interrupted") p += "display " + d.error().display() + "; ";
        }
        return p;
    });
}

TEST(stop_during_a_long_call_ends_it_and_the_poll_runs_on_the_calling_thread) {
    // Order 255 on 1024 x 2048 samples: seconds for either call without a
    // stop. The poll asks to stop at its fifth run (some 50 ms in); the flag
    // is raised by another thread 50 ms in. Without a wavelet level the block
    // is encoded whole and decoded in strips; with one level both run in
    // strips.
    in_child([] {
        std::string p;
        const auto a = samples(1024, 2048);
        for (const std::uint64_t levels : {0, 1}) {
            const std::string with = levels == 0 ? " (no wavelet)" : " (one level)";
            const CodecParams params = CodecParams::for_encoder(1024, 2048, levels, 255);
            struct Polls {
                std::mutex m;
                std::set<std::thread::id> threads;
                int count = 0;
            } polls;
            CoderOptions polled{2};
            polled.stop.context = &polls;
            polled.stop.poll = [](void* ctx) {
                auto* s = static_cast<Polls*>(ctx);
                std::lock_guard lk(s->m);
                s->threads.insert(std::this_thread::get_id());
                return ++s->count >= 5;
            };
            auto e = encode_stream(a.view(), params, polled);
            if (e || !interrupted(e.error())) p += "polled encode" + with + " not interrupted; ";
            if (polls.threads != std::set<std::thread::id>{std::this_thread::get_id()})
                p += "the poll ran on another thread" + with + "; ";

            const Bytes stream = bytes_of(encode_stream(a.view(), params, CoderOptions{2}));
            for (bool into : {false, true}) {
                std::atomic<bool> flag{false};
                CoderOptions flagged{2};
                flagged.stop.flag = &flag;
                std::thread raiser([&] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    flag = true;
                });
                Array2D<std::int32_t> out(1024, 2048);
                bool stopped = false;
                if (into) {
                    const auto r = decode_stream(stream, out.view(), flagged);
                    stopped = !r && interrupted(r.error());
                } else {
                    const auto r = decode_stream(stream, flagged);
                    stopped = !r && interrupted(r.error());
                }
                raiser.join();
                if (!stopped)
                    p += "flagged decode" + std::string(into ? " into a view" : "") + with + " not interrupted; ";
            }
        }
        return p;
    });
}
