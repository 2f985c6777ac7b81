// A C++11 program built against the installed libmorvex: the C header used from C++ with the
// library's buffer held by a std::unique_ptr, a round trip and a damaged stream. Prints "ok".
#include <morvex.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Free {
    void operator()(void* p) const { morvex_free(p); }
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
    const std::size_t rows = 300, cols = 70;
    std::vector<std::int32_t> a(rows * cols);
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::int32_t>((i * 37) % 1001) - 500;

    morvex_params p;
    morvex_params_init(&p);
    p.block_rows = 128;
    void* raw = nullptr;
    std::size_t n = 0;
    check(morvex_encode_int32_alloc(a.data(), rows, cols, cols, 1, &p, &raw, &n) == MORVEX_OK, "encode");
    std::unique_ptr<void, Free> stream(raw);

    std::vector<std::int32_t> back(rows * cols);
    check(morvex_decode_int32(stream.get(), n, back.data(), back.size(), 0) == MORVEX_OK, "decode");
    check(back == a, "round trip");

    std::vector<unsigned char> damaged(static_cast<unsigned char*>(stream.get()),
                                       static_cast<unsigned char*>(stream.get()) + n);
    damaged[4] = 2;  // the version byte
    check(morvex_decode_int32(damaged.data(), damaged.size(), back.data(), back.size(), 1) == MORVEX_ERROR_FORMAT,
          "damaged stream");
    check(std::string(morvex_last_error()) == "Format error: unsupported version", "message");
    damaged.resize(n / 2);
    damaged[4] = 1;
    check(morvex_decode_int32(damaged.data(), damaged.size(), back.data(), back.size(), 1) == MORVEX_ERROR_INTERNAL,
          "cut stream");

    if (failures != 0) return 1;
    std::printf("ok\n");
    return 0;
}
