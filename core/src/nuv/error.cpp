// Error construction, kind names and the quoted debug form.
#include "nuv/error.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace nuv {

// The views returned point at string literals, so they stay valid for the life of the program.
std::string_view error_kind_name(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::InvalidIndex:
      return "InvalidIndex";
    case ErrorKind::InvalidBufferSize:
      return "InvalidBufferSize";
    case ErrorKind::TooManyDimensions:
      return "TooManyDimensions";
    case ErrorKind::InvalidShapeOperation:
      return "InvalidShapeOperation";
    case ErrorKind::UnsupportedDtype:
      return "UnsupportedDtype";
    case ErrorKind::InvalidArgument:
      return "InvalidArgument";
    case ErrorKind::Io:
      return "Io";
    case ErrorKind::InvalidArchive:
      return "InvalidArchive";
    case ErrorKind::CodecError:
      return "CodecError";
    case ErrorKind::ArgumentType:
      return "ArgumentType";
    case ErrorKind::ArgumentValue:
      return "ArgumentValue";
    case ErrorKind::TreeDepth:
      return "TreeDepth";
  }
  // Reached only when the value matches no enumerator, such as an integer cast to ErrorKind; a
  // noexcept function cannot report that by throwing.
  return "Unknown";
}

// The packed arguments only refer to the caller's values, so the text is finished here, before
// unwinding destroys them.
void vraise(ErrorKind kind, fmt::string_view format, fmt::format_args args) {
  throw Error(kind, fmt::vformat(format, args));
}

Error Error::io(int os_error) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = strerror_r(os_error, buffer, sizeof buffer);
  // The text may point into the local buffer, so it is copied into the message before returning.
  // On Linux, code 2 gives "IO error: No such file or directory (os error 2)".
  return Error(ErrorKind::Io, fmt::format("IO error: {} (os error {})", text, os_error));
}

Error Error::io(std::string_view text) {
  return Error(ErrorKind::Io, fmt::format("IO error: {}", text));
}

// Works byte by byte and looks ahead only after 0xC2, where a C1 control may follow.
std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where plain char is signed, bytes from 0x80 up would be negative and pass the c < 0x20 test
    // below, which would escape every non-ASCII character.
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\0':
        out += "\\0";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xc2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
          // U+0080..U+009F, the C1 controls, encoded as C2 80..C2 9F.
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[++i]));
        } else {
          // Printable ASCII and other UTF-8 bytes pass unchanged without validation, including a
          // 0xC2 that ends the text.
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Notes are left out; only the kind and the quoted message appear.
std::string Error::debug() const {
  return fmt::format("Error {{ kind: {}, message: {} }}", error_kind_name(kind_),
                     debug_quote(message_));
}

void contract_violation(std::string_view message, const char* file, unsigned line) noexcept {
  // A string_view need not end in a null byte, so the length is passed as the precision.
  std::fprintf(stderr, "nuv: internal contract violated: %.*s (%s:%u)\n",
               static_cast<int>(message.size()), message.data(), file, line);
  std::abort();
}

}  // namespace nuv
