// A minimal test harness for the native (C++) tests of the core and codec
// layers. TEST(name) registers a case; CHECK/CHECK_EQ record a failure and go
// on; REQUIRE stops the case. Run by tests/test_native.py.
#pragma once

#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/array.hpp"
#include "core/failure.hpp"
#include "core/simd/isa.hpp"

namespace morvex::testing {

struct Case {
    const char* name;
    std::function<void()> fn;
};

std::vector<Case>& registry();
void record_failure(const char* file, int line, const std::string& what);
struct Abort {};

struct Register {
    Register(const char* name, std::function<void()> fn) { registry().push_back({name, std::move(fn)}); }
};

template <class T>
std::string show(const T& v) {
    std::ostringstream os;
    if constexpr (requires { os << v; }) {
        os << v;
    } else if constexpr (requires { v.begin(); v.end(); }) {
        os << "[";
        bool first = true;
        for (const auto& e : v) {
            os << (first ? "" : ", ") << show(e);
            first = false;
        }
        os << "]";
    } else {
        os << "<value>";
    }
    return os.str();
}

// Whether two views have the same shape and the same bits element by element
// (NaN payloads and signed zeros included).
template <class T>
bool same_values(View2D<const T> a, View2D<const T> b) {
    if (a.rows != b.rows || a.cols != b.cols) return false;
    for (std::size_t i = 0; i < a.rows; ++i)
        for (std::size_t j = 0; j < a.cols; ++j)
            if (std::memcmp(&a(i, j), &b(i, j), sizeof(T)) != 0) return false;
    return true;
}

// The message of the InternalFailure that fn() ends with, or "no failure".
template <class Fn>
std::string internal_failure_of(Fn fn) {
    try {
        fn();
    } catch (const InternalFailure& e) {
        return e.message();
    }
    return "no failure";
}

// The instruction-set variants this build and processor run, scalar first. A
// test forces each in turn (simd::ScopedIsa) and compares its bits with the
// scalar ones.
inline std::vector<simd::Isa> variants() {
    std::vector<simd::Isa> out;
    for (simd::Isa isa : simd::kAllIsas)
        if (simd::supported(isa)) out.push_back(isa);
    return out;
}

}  // namespace morvex::testing

#define MORVEX_CAT2(a, b) a##b
#define MORVEX_CAT(a, b) MORVEX_CAT2(a, b)
#define TEST(name)                                                                                  \
    static void MORVEX_CAT(test_, name)();                                                          \
    static ::morvex::testing::Register MORVEX_CAT(reg_, name)(#name, MORVEX_CAT(test_, name));      \
    static void MORVEX_CAT(test_, name)()

#define CHECK(cond)                                                                    \
    do {                                                                               \
        if (!(cond)) ::morvex::testing::record_failure(__FILE__, __LINE__, #cond);     \
    } while (0)

#define REQUIRE(cond)                                                                  \
    do {                                                                               \
        if (!(cond)) {                                                                 \
            ::morvex::testing::record_failure(__FILE__, __LINE__, #cond);              \
            throw ::morvex::testing::Abort{};                                          \
        }                                                                              \
    } while (0)

#define CHECK_EQ(a, b)                                                                                     \
    do {                                                                                                   \
        const auto& morvex_a_ = (a);                                                                       \
        const auto& morvex_b_ = (b);                                                                       \
        if (!(morvex_a_ == morvex_b_))                                                                     \
            ::morvex::testing::record_failure(__FILE__, __LINE__,                                          \
                                              std::string(#a " == " #b ": ") +                             \
                                                  ::morvex::testing::show(morvex_a_) + " vs " +            \
                                                  ::morvex::testing::show(morvex_b_));                     \
    } while (0)
