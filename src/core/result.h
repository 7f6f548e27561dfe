// Value-or-AppError return type used by every handler and job step.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/app_error.h"

namespace qz {

// Holds exactly one of a T (variant index 0) or an AppError (index 1); the implicit constructors
// let a function return either directly.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
    Result(AppError error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    // The state is checked only by assert; once asserts are disabled, a wrong access throws
    // std::bad_variant_access from std::get.
    T& value() & { assert(ok()); return std::get<0>(state_); }
    const T& value() const& { assert(ok()); return std::get<0>(state_); }
    // Moves the value out, as read_optional does with std::move(got).value().
    T&& value() && { assert(ok()); return std::get<0>(std::move(state_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const AppError& error() const& { assert(!ok()); return std::get<1>(state_); }
    // Moves the error out so it can be returned as another Result's error.
    AppError&& error() && { assert(!ok()); return std::get<1>(std::move(state_)); }

private:
    std::variant<T, AppError> state_;
};

// For operations that produce nothing on success.
struct Unit {
    bool operator==(const Unit&) const = default;
};
using Status = Result<Unit>;
inline Status ok_status() { return Unit{}; }

}  // namespace qz
