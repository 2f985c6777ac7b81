/*
 * Runs the registered cases one after another and turns the outcome into printed lines and an exit
 * status. A failed check recorded through record_failure only counts and prints. The loop clears
 * that shared count before each case and reads it afterwards.
 */
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "check.hpp"

namespace morvex::testing {

namespace {
int failures_in_case = 0;
}

// The local static is built on first use, so a call during another source file's static
// initialization finds a usable vector.
std::vector<Case>& registry() {
    static std::vector<Case> cases;
    return cases;
}

void record_failure(const char* file, int line, const std::string& what) {
    ++failures_in_case;
    std::fprintf(stderr, "  %s:%d: check failed: %s\n", file, line, what.c_str());
}

}  // namespace morvex::testing

// Usage: morvex_native_tests [substring]  runs every case whose name contains it.
int main(int argc, char** argv) {
    using namespace morvex::testing;
    int failed = 0, ran = 0;
    std::string variants;
    for (morvex::simd::Isa isa : morvex::testing::variants())
        variants += std::string(variants.empty() ? "" : ", ") + morvex::simd::name(isa);
    std::printf("instruction sets compared: %s\n", variants.c_str());
    for (const Case& c : registry()) {
        if (argc > 1 && std::strstr(c.name, argv[1]) == nullptr) continue;
        ++ran;
        failures_in_case = 0;
        try {
            c.fn();
        } catch (const Abort&) {
        } catch (const std::exception& e) {
            record_failure(__FILE__, __LINE__, std::string("unexpected exception: ") + e.what());
        }
        std::printf("%s %s\n", failures_in_case ? "FAIL" : "ok  ", c.name);
        if (failures_in_case) ++failed;
    }
    std::printf("%d cases, %d failed\n", ran, failed);
    // A substring that matches no case exits with 5, not as success.
    if (ran == 0) return 5;
    return failed ? 1 : 0;
}
