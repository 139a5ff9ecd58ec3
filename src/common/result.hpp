#pragma once

#include <string>
#include <tl/expected.hpp>

// One result type for the whole backend. The error type is the one the caller's contract names
// (DecodeError, PersistenceError, or a plain message text).
template <typename T, typename E = std::string>
using Result = tl::expected<T, E>;

template <typename E>
[[nodiscard]] inline tl::unexpected<E> fail(E error) {
  return tl::unexpected<E>(std::move(error));
}

[[nodiscard]] inline tl::unexpected<std::string> fail(const char* message) {
  return tl::unexpected<std::string>(std::string(message));
}

// Propagates the error of an expression of type Result<...>, keeping its value otherwise.
#define QUILLORA_TRY(var, expr)                                     \
  auto var##_result_ = (expr);                                      \
  if (!var##_result_) return tl::unexpected(var##_result_.error()); \
  auto var = std::move(*var##_result_)
