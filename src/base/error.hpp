// Errors as values: an owning text, an optional wrapped cause and a kind
// that callers can test through the whole chain.
#pragma once

#include <expected>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace morvane::base {

enum class ErrorKind {
  other,
  not_found,          // a missing file or directory (ENOENT)
  deadline_exceeded,  // a context's deadline passed
  cancelled,          // a context was cancelled
  exit,               // a child ended unsuccessfully; see exitStatus() and signal()
  too_large,          // a file beyond what is read whole, or more than memory holds
  json_field,         // a JSON member that did not decode; the text names its field
};

class [[nodiscard]] Error {
 public:
  explicit Error(std::string text, ErrorKind kind = ErrorKind::other) noexcept
      : text_(std::move(text)), kind_(kind) {}

  /// "context: <cause's text>", with the cause still testable through is().
  static Error wrap(std::string_view context, Error cause);

  /// The error of a failed system call: "<op> <path>: <strerror>" (or
  /// "<op>: <strerror>" without a path, the bare text without either),
  /// lower case; ENOENT is not_found.
  static Error fromErrno(int errnum, std::string_view op, std::string_view path = {});

  /// A child that exited with `status` (signal 0) or was ended by `signal`.
  static Error childExit(int status, int signal);

  const std::string& text() const noexcept { return text_; }
  ErrorKind kind() const noexcept { return kind_; }
  const Error* cause() const noexcept { return cause_.get(); }

  /// True when this error or any error it wraps has `kind`.
  bool is(ErrorKind kind) const noexcept;
  /// The errno of the innermost error that has one, else 0.
  int errnum() const noexcept;
  /// For the exit kind (searched through the chain): the exit status, or -1
  /// when the child was ended by a signal.
  int exitStatus() const noexcept;
  /// For the exit kind: the terminating signal, or 0.
  int signal() const noexcept;

 private:
  const Error* find(ErrorKind kind) const noexcept;

  std::string text_;
  ErrorKind kind_;
  int errno_ = 0;
  int exitStatus_ = -1;
  int signal_ = 0;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;

/// An error result, for `return fail("...")` in any Result-returning function.
inline std::unexpected<Error> fail(std::string text, ErrorKind kind = ErrorKind::other) {
  return std::unexpected(Error(std::move(text), kind));
}
inline std::unexpected<Error> fail(Error err) {
  return std::unexpected(std::move(err));
}

/// Runs `f`, which returns a Result, turning an allocation failure into the
/// too_large error "<context>: out of memory", the context made by
/// `what()` only then: no input may make the program abort.
template <class C, class F>
requires std::is_invocable_r_v<std::string, C&>
auto catchOutOfMemory(C&& what, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error(what() + ": out of memory", ErrorKind::too_large));
  }
}
template <class F>
auto catchOutOfMemory(std::string_view context, F&& f) -> decltype(f()) {
  return catchOutOfMemory([context] { return std::string(context); }, std::forward<F>(f));
}

}  // namespace morvane::base

/// Evaluates a Result; on error returns it from the enclosing function,
/// otherwise yields the value. TRY_WRAP prefixes the error with a context.
#define TRY(expr)                                                                 \
  __extension__({                                                                 \
    auto&& try_result_ = (expr);                                                  \
    if (!try_result_) return ::std::unexpected(::std::move(try_result_).error()); \
    ::std::move(try_result_).value();                                             \
  })

#define TRY_WRAP(context, expr)                                                       \
  __extension__({                                                                     \
    auto&& try_result_ = (expr);                                                      \
    if (!try_result_)                                                                 \
      return ::std::unexpected(                                                       \
          ::morvane::base::Error::wrap((context), ::std::move(try_result_).error())); \
    ::std::move(try_result_).value();                                                 \
  })
