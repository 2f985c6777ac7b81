// The one way an error value travels up the layers: a caller that cannot
// handle the error of a std::expected returns it unchanged, converted to its
// own error type where that type takes it implicitly (a BitstreamError
// becomes a GeneralError, a GeneralError a CodecError).
//   MORVEX_TRY(expr);               expr is a std::expected<void, E>
//   MORVEX_TRY_ASSIGN(decl, expr);  declares `decl` (e.g. `const auto x`)
//                                   as the value of expr
#pragma once

#include <expected>
#include <utility>

#define MORVEX_TRY(expr)                                                                    \
    do {                                                                                    \
        auto&& morvex_try_result_ = (expr);                                                 \
        if (!morvex_try_result_) return std::unexpected(std::move(morvex_try_result_).error()); \
    } while (0)

#define MORVEX_TRY_ASSIGN(decl, expr) MORVEX_TRY_ASSIGN_IMPL(MORVEX_TRY_CAT(morvex_try_, __LINE__), decl, expr)
#define MORVEX_TRY_ASSIGN_IMPL(tmp, decl, expr)               \
    auto tmp = (expr);                                        \
    if (!tmp) return std::unexpected(std::move(tmp).error()); \
    decl = std::move(*tmp)
#define MORVEX_TRY_CAT(a, b) MORVEX_TRY_CAT2(a, b)
#define MORVEX_TRY_CAT2(a, b) a##b
