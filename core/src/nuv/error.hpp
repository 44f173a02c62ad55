// The one error type of the array library: a kind plus a finished message.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace nuv {

enum class ErrorKind : std::uint8_t {
  InvalidIndex = 0,
  InvalidBufferSize = 1,
  TooManyDimensions = 2,
  InvalidShapeOperation = 3,
  UnsupportedDtype = 4,
  InvalidArgument = 5,
  Io = 6,
  InvalidArchive = 7,
  CodecError = 8,
  // An argument of the wrong kind of value (Python's TypeError).
  ArgumentType = 9,
  // An argument whose value is refused (Python's ValueError).
  ArgumentValue = 10,
  // A tree too deep to evaluate on any stack the thread may have (Python's
  // RecursionError).
  TreeDepth = 11,
};

std::string_view error_kind_name(ErrorKind kind) noexcept;

class Error : public std::exception {
 public:
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  // "IO error: {}" from an operating-system error code, in the usual
  // "<description> (os error N)" form.
  static Error io(int os_error);
  // "IO error: {}" from the text of a stream's own error.
  static Error io(std::string_view text);

  ErrorKind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }
  // Where the failure happened (which archive, which block), added on its way
  // out by a layer that knows; Python shows them as exception notes. The
  // message stays as it was raised.
  void add_note(std::string note) { notes_.push_back(std::move(note)); }
  const std::vector<std::string>& notes() const noexcept { return notes_; }
  // Error { kind: Io, message: "..." }
  std::string debug() const;

 private:
  ErrorKind kind_;
  std::string message_;
  std::vector<std::string> notes_;
};

// Formats and throws out of line: a raise in a header or a typed kernel then
// costs its translation unit only the packing of its arguments, not a copy of
// {fmt}'s formatting code.
[[noreturn]] void vraise(ErrorKind kind, fmt::string_view format, fmt::format_args args);

template <class... Args>
[[noreturn]] void raise(ErrorKind kind, fmt::format_string<Args...> format, Args&&... args) {
  vraise(kind, format, fmt::make_format_args(args...));
}

// A guard in one line: raise(kind, format, args...) unless `condition` holds.
// The arguments are evaluated either way, so they should be cheap.
template <class... Args>
void require(bool condition, ErrorKind kind, fmt::format_string<Args...> format, Args&&... args) {
  if (!condition) [[unlikely]]
    raise(kind, format, std::forward<Args>(args)...);
}

// A broken invariant between parts of the library (never reachable from
// input): report it with the caller's file and line and stop, as a failed
// assertion would.
// The builtins rather than std::source_location: clang before 15 (the fuzz
// build on Debian 12) has no std::source_location with libstdc++.
[[noreturn]] void contract_violation(std::string_view message, const char* file = __builtin_FILE(),
                                     unsigned line = __builtin_LINE()) noexcept;

// Quotes a text with the usual escapes, for debug forms.
std::string debug_quote(std::string_view text);

}  // namespace nuv
