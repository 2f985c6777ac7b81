// The instruction-set layer: names, the processor's variants, and the
// process-wide choice that tests force. (MORVEX_ISA is read once per process;
// tests/test_isa.py runs it in fresh processes.)
#include <string>

#include "check.hpp"
#include "core/simd/isa.hpp"

using namespace morvex;

TEST(simd_variants_are_named_detected_and_forced) {
    for (simd::Isa isa : simd::kAllIsas) CHECK(simd::parse(simd::name(isa)) == isa);
    for (const char* text : {"", "AVX2", "avx", "scalar ", "neon?"}) CHECK(!simd::parse(text).has_value());
    CHECK(simd::supported(simd::Isa::scalar));
    CHECK(simd::supported(simd::best()));
    for (simd::Isa isa : simd::kAllIsas)
        if (simd::supported(isa)) CHECK(static_cast<int>(isa) <= static_cast<int>(simd::best()));
#if MORVEX_SIMD_X86
    CHECK(simd::supported(simd::Isa::sse2));
#else
    CHECK(!simd::supported(simd::Isa::sse2));
    CHECK(!simd::supported(simd::Isa::avx2));
#endif

    const simd::Isa before = simd::active();
    {
        const simd::ScopedIsa outer(simd::Isa::scalar);
        CHECK(simd::active() == simd::Isa::scalar);
        {
            const simd::ScopedIsa inner(simd::best());
            CHECK(simd::active() == simd::best());
        }
        CHECK(simd::active() == simd::Isa::scalar);
    }
    CHECK(simd::active() == before);

    // A variant the processor lacks is refused, and nothing changes.
    std::string list;
    for (simd::Isa isa : testing::variants()) list += std::string(list.empty() ? "" : ", ") + simd::name(isa);
    for (simd::Isa isa : simd::kAllIsas) {
        if (simd::supported(isa)) continue;
        const std::string why = testing::internal_failure_of([&] { simd::force(isa); });
        CHECK_EQ(why, std::string("instruction set ") + simd::name(isa) +
                          " is not supported by this build and processor (" + list + ")");
        CHECK(simd::active() == before);
    }
}
