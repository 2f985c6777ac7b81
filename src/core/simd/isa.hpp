// One instruction-set dispatch for every kernel of the codec.
// In: the processor (detected once), the environment variable MORVEX_ISA
//     (read once, at the first kernel call) or a test's choice.
// Out: the variant every dispatched kernel runs now, and a table type that
//      maps each variant to a family's kernel.
// Every variant gives the same bits as the scalar one; they differ in speed
// only, so the choice never changes a stream.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/simd/arch.hpp"

namespace morvex::simd {

// In order of preference, lowest first. scalar is portable C++ that every
// target runs (the compiler may still vectorise it for the baseline).
enum class Isa : std::uint8_t {
    scalar,
    sse2,  // x86-64 baseline vector kernels
    avx2,  // x86-64 with AVX2, BMI1 and BMI2 (and so SSE4.2)
    neon,  // aarch64 with the CRC32 instructions
};
inline constexpr std::size_t kIsaCount = 4;
inline constexpr std::array<Isa, kIsaCount> kAllIsas = {Isa::scalar, Isa::sse2, Isa::avx2, Isa::neon};

const char* name(Isa isa);
// The variant of a name as name() writes it; nullopt for any other text.
std::optional<Isa> parse(std::string_view text);

// Whether this build has the variant's kernels and this processor runs them.
bool supported(Isa isa);
// The most preferred supported variant.
Isa best();

namespace detail {
inline constexpr std::uint8_t kUnresolved = 0xFF;
extern std::atomic<std::uint8_t> active_isa;
Isa resolve_active();
}  // namespace detail

// The variant the kernels run: the one force() set, else MORVEX_ISA's (unset
// or empty: best()). MORVEX_ISA naming an unknown variant, or one that this
// build or processor cannot run, ends every kernel call with InternalFailure
// ("MORVEX_ISA=...: ...") instead of running another variant unnoticed.
inline Isa active() {
    const std::uint8_t v = detail::active_isa.load(std::memory_order_relaxed);
    if (v != detail::kUnresolved) [[likely]] return static_cast<Isa>(v);
    return detail::resolve_active();
}

// Makes every kernel of the process run `isa` from now on (tests and
// benchmarks). An unsupported variant ends the call with InternalFailure.
void force(Isa isa);

// force() for a scope; the variant before it comes back at the end.
class ScopedIsa {
public:
    explicit ScopedIsa(Isa isa);
    ~ScopedIsa();
    ScopedIsa(const ScopedIsa&) = delete;
    ScopedIsa& operator=(const ScopedIsa&) = delete;

private:
    std::uint8_t previous_;
};

// One kernel of a family per variant, indexed by Isa. Built by
// MORVEX_SIMD_DISPATCH from the namespaces of core/simd/variants.inc;
// variants this build does not compile hold the scalar kernel, which
// active() never selects.
template <class Fn>
class Dispatch {
public:
    constexpr explicit Dispatch(std::array<Fn, kIsaCount> kernels) : kernels_(kernels) {}
    Fn operator[](Isa isa) const { return kernels_[static_cast<std::size_t>(isa)]; }
    // The kernel of the active variant.
    Fn active() const { return (*this)[simd::active()]; }

private:
    std::array<Fn, kIsaCount> kernels_;
};

}  // namespace morvex::simd

// The Dispatch of kernel `fn`, defined in every namespace of variants.inc
// (isa_scalar::fn, isa_sse2::fn, ...), written where variants.inc was
// included; one entry per Isa value, in enum order.
#if MORVEX_SIMD_X86
#define MORVEX_SIMD_DISPATCH(fn)                                                                            \
    ::morvex::simd::Dispatch<decltype(&isa_scalar::fn)>({&isa_scalar::fn, &isa_sse2::fn, &isa_avx2::fn, \
                                                         &isa_scalar::fn})
#elif MORVEX_SIMD_ARM64
#define MORVEX_SIMD_DISPATCH(fn)                                                                              \
    ::morvex::simd::Dispatch<decltype(&isa_scalar::fn)>({&isa_scalar::fn, &isa_scalar::fn, &isa_scalar::fn, \
                                                         &isa_neon::fn})
#else
#define MORVEX_SIMD_DISPATCH(fn)                                                                              \
    ::morvex::simd::Dispatch<decltype(&isa_scalar::fn)>({&isa_scalar::fn, &isa_scalar::fn, &isa_scalar::fn, \
                                                         &isa_scalar::fn})
#endif
