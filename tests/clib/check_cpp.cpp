// A C++11 program built against the installed libmorvex: the C header used from C++, the context
// and the library's buffer held by std::unique_ptr, a round trip of a 3-D float32 array with a
// NaN, and a damaged stream. Prints "ok".
#include <morvex.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Free {
    void operator()(void* p) const { morvex_free(p); }
    void operator()(morvex_ctx* c) const { morvex_ctx_free(c); }
};

int failures = 0;

void check(bool ok, const char* what) {
    if (!ok) {
        std::printf("check failed: %s (last error: %s)\n", what, morvex_last_error());
        ++failures;
    }
}

}  // namespace

int main() {
    const std::uint64_t shape[3] = {4, 30, 70};
    std::vector<float> a(4 * 30 * 70);
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<float>(std::sin(0.01 * static_cast<double>(i)));
    a[17] = NAN;

    std::unique_ptr<morvex_ctx, Free> ctx(morvex_ctx_create());
    check(ctx != nullptr, "context");
    check(morvex_set_param_real(ctx.get(), MORVEX_PARAM_STEP, 0.001) == MORVEX_OK, "step");
    void* raw = nullptr;
    std::size_t n = 0;
    check(morvex_encode_float32(ctx.get(), a.data(), 3, shape, nullptr, nullptr, 0, &n) == MORVEX_ERROR_BUFFER,
          "encode into no room");
    check(morvex_encode_alloc(ctx.get(), MORVEX_FLOAT32, a.data(), 3, shape, nullptr, &raw, &n) == MORVEX_OK, "encode");
    std::unique_ptr<void, Free> stream(raw);

    std::vector<float> back(a.size());
    check(morvex_decode_float32(ctx.get(), stream.get(), n, back.data(), back.size()) == MORVEX_OK, "decode");
    bool close = std::isnan(back[17]);
    for (std::size_t i = 0; i < a.size(); ++i) close = close && (i == 17 || std::fabs(back[i] - a[i]) <= 0.0006f);
    check(close, "round trip");

    std::vector<unsigned char> damaged(static_cast<unsigned char*>(stream.get()),
                                       static_cast<unsigned char*>(stream.get()) + n);
    damaged[4] = 7;  // the version byte: no such version
    check(morvex_decode_float32(nullptr, damaged.data(), damaged.size(), back.data(), back.size()) ==
              MORVEX_ERROR_FORMAT,
          "damaged stream");
    check(std::string(morvex_last_error()) == "Format error: unsupported version", "message");

    if (failures != 0) return 1;
    std::printf("ok\n");
    return 0;
}
