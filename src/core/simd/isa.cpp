#include "core/simd/isa.hpp"

#include <cstdlib>
#include <string>

#if MORVEX_SIMD_X86
#include <cpuid.h>
#endif
#if MORVEX_SIMD_ARM64
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

#include "core/failure.hpp"

namespace morvex::simd {

namespace detail {
std::atomic<std::uint8_t> active_isa{kUnresolved};
}  // namespace detail

namespace {

#if MORVEX_SIMD_X86
// AVX2, BMI1 and BMI2 from CPUID, and the YMM registers saved by the system (XCR0), read here
// rather than through __builtin_cpu_supports: the runtime of some toolchains (the Zig one of the
// wheels) never fills the table that builtin reads, and it would then report no AVX2 at all.
bool x86_has_avx2_bmi() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool osxsave = (c >> 27) & 1u, avx = (c >> 28) & 1u;
    if (!osxsave || !avx) return false;
    unsigned xcr0_lo = 0, xcr0_hi = 0;
    __asm__ volatile("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
    if ((xcr0_lo & 6u) != 6u) return false;  // XMM and YMM state
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return ((b >> 5) & 1u) && ((b >> 3) & 1u) && ((b >> 8) & 1u);  // AVX2, BMI1, BMI2
}
#endif

bool cpu_runs(Isa isa) {
    switch (isa) {
        case Isa::scalar: return true;
#if MORVEX_SIMD_X86
        case Isa::sse2: return true;  // part of x86-64
        case Isa::avx2: return x86_has_avx2_bmi();
#endif
#if MORVEX_SIMD_ARM64
        case Isa::neon: return (getauxval(AT_HWCAP) & HWCAP_CRC32) != 0;
#endif
        default: return false;
    }
}

std::string supported_list() {
    std::string s;
    for (Isa isa : kAllIsas)
        if (supported(isa)) s += std::string(s.empty() ? "" : ", ") + name(isa);
    return s;
}

// "scalar, sse2 or avx2"
std::string every_name() {
    std::string s;
    for (std::size_t i = 0; i < kIsaCount; ++i)
        s += std::string(i == 0 ? "" : i + 1 == kIsaCount ? " or " : ", ") + name(kAllIsas[i]);
    return s;
}

// The variant MORVEX_ISA asks for, or the refusal text.
struct FromEnvironment {
    std::optional<Isa> isa;
    std::string refusal;
};

FromEnvironment from_environment() {
    const char* v = std::getenv("MORVEX_ISA");
    if (v == nullptr || *v == '\0') return {best(), {}};
    const std::optional<Isa> isa = parse(v);
    if (!isa)
        return {std::nullopt, std::string("MORVEX_ISA=") + v + ": unknown instruction set (" + every_name() + ")"};
    if (!supported(*isa))
        return {std::nullopt, std::string("MORVEX_ISA=") + v + ": not supported by this build and processor (" +
                                  supported_list() + ")"};
    return {isa, {}};
}

}  // namespace

const char* name(Isa isa) {
    switch (isa) {
        case Isa::scalar: return "scalar";
        case Isa::sse2: return "sse2";
        case Isa::avx2: return "avx2";
        case Isa::neon: return "neon";
    }
    return "?";
}

std::optional<Isa> parse(std::string_view text) {
    for (Isa isa : kAllIsas)
        if (text == name(isa)) return isa;
    return std::nullopt;
}

bool supported(Isa isa) {
    static const std::array<bool, kIsaCount> runs = [] {
        std::array<bool, kIsaCount> r{};
        for (Isa i : kAllIsas) r[static_cast<std::size_t>(i)] = cpu_runs(i);
        return r;
    }();
    return static_cast<std::size_t>(isa) < kIsaCount && runs[static_cast<std::size_t>(isa)];
}

Isa best() {
    Isa b = Isa::scalar;
    for (Isa isa : kAllIsas)
        if (supported(isa)) b = isa;
    return b;
}

Isa detail::resolve_active() {
    static const FromEnvironment env = from_environment();  // read once
    if (!env.isa) fail(env.refusal);
    std::uint8_t expected = kUnresolved;
    // A force() that came first wins.
    if (!active_isa.compare_exchange_strong(expected, static_cast<std::uint8_t>(*env.isa), std::memory_order_relaxed))
        return static_cast<Isa>(expected);
    return *env.isa;
}

void force(Isa isa) {
    if (!supported(isa))
        fail(std::string("instruction set ") + name(isa) + " is not supported by this build and processor (" +
             supported_list() + ")");
    detail::active_isa.store(static_cast<std::uint8_t>(isa), std::memory_order_relaxed);
}

ScopedIsa::ScopedIsa(Isa isa) : previous_(detail::active_isa.load(std::memory_order_relaxed)) { force(isa); }

ScopedIsa::~ScopedIsa() { detail::active_isa.store(previous_, std::memory_order_relaxed); }

}  // namespace morvex::simd
