// Error: text form, kinds, the IO constructor and the debug form.
#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "error_fixtures.hpp"
#include "nuv/error.hpp"

using nuv::Error;
using nuv::ErrorKind;
using nuv::test::expect_error;

// The kind must never leak into the text: what() and message() give the bare message for codes 0
// to 8, and kind() gives back the code it was built from.
TEST(Error, TextIsMessageOnlyWhateverTheKind) {
  for (int code = 0; code <= 8; ++code) {
    Error e(static_cast<ErrorKind>(code), "boom");
    EXPECT_STREQ(e.what(), "boom");
    EXPECT_EQ(e.message(), "boom");
    EXPECT_EQ(static_cast<int>(e.kind()), code);
  }
}

TEST(Error, KindNamesFollowTheCodes) {
  // The position in this array is the numeric code, so reordering the enumerators breaks the
  // match. A new kind needs an entry here before the loop bound grows, or the loop reads past the
  // end.
  const char* names[] = {"InvalidIndex",
                         "InvalidBufferSize",
                         "TooManyDimensions",
                         "InvalidShapeOperation",
                         "UnsupportedDtype",
                         "InvalidArgument",
                         "Io",
                         "InvalidArchive",
                         "CodecError"};
  for (int code = 0; code <= 8; ++code) {
    EXPECT_EQ(nuv::error_kind_name(static_cast<ErrorKind>(code)), names[code]);
  }
}

TEST(Error, RaiseFormatsTheMessage) {
  expect_error(
      [&] { nuv::raise(ErrorKind::TooManyDimensions, "Too many dimensions: {} (max={})", 9, 8); },
      ErrorKind::TooManyDimensions, "Too many dimensions: 9 (max=8)");
}

TEST(Error, IoFromOsError) {
  Error e = Error::io(ENOENT);
  EXPECT_EQ(e.kind(), ErrorKind::Io);
  // The first check takes the system's wording from strerror, the second pins the literal text,
  // where ENOENT is 2.
  EXPECT_EQ(e.message(), std::string("IO error: ") + std::strerror(ENOENT) + " (os error 2)");
  EXPECT_EQ(e.message(), "IO error: No such file or directory (os error 2)");
}

TEST(Error, IoFromUnknownOsErrorStillNamesTheCode) {
  // No system error has this number, and the C library's wording for unknown codes varies, so only
  // the prefix and the code suffix are checked.
  Error e = Error::io(98765);
  EXPECT_TRUE(e.message().starts_with("IO error: ")) << e.message();
  EXPECT_TRUE(e.message().ends_with(" (os error 98765)")) << e.message();
}

TEST(Error, IoFromStreamText) {
  Error e = Error::io(std::string_view("failed to fill whole buffer"));
  EXPECT_EQ(e.kind(), ErrorKind::Io);
  EXPECT_EQ(e.message(), "IO error: failed to fill whole buffer");
}

struct DebugCase {
  ErrorKind kind;
  // A std::string, since a message may hold a NUL: "nul\0end" is passed with its length of 7,
  // where a plain C string would stop after 3.
  std::string message;
  const char* expected;
};

class ErrorDebug : public testing::TestWithParam<DebugCase> {};

TEST_P(ErrorDebug, NamesKindAndQuotesMessage) {
  const auto& c = GetParam();
  EXPECT_EQ(Error(c.kind, c.message).debug(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Escapes, ErrorDebug,
    testing::Values(
        DebugCase{ErrorKind::InvalidIndex, "a \"b\"\n",
                  R"(Error { kind: InvalidIndex, message: "a \"b\"\n" })"},
        DebugCase{ErrorKind::CodecError, "x", R"(Error { kind: CodecError, message: "x" })"},
        DebugCase{ErrorKind::Io, "", R"(Error { kind: Io, message: "" })"},
        DebugCase{ErrorKind::InvalidArgument, "back\\slash\ttab\rcr",
                  R"(Error { kind: InvalidArgument, message: "back\\slash\ttab\rcr" })"},
        DebugCase{ErrorKind::InvalidArchive, std::string("nul\0end", 7),
                  R"(Error { kind: InvalidArchive, message: "nul\0end" })"},
        DebugCase{ErrorKind::UnsupportedDtype, "\x01\x1b\x7f",
                  R"(Error { kind: UnsupportedDtype, message: "\u{1}\u{1b}\u{7f}" })"},
        // Single quotes and non-ASCII text pass through unchanged.
        DebugCase{ErrorKind::InvalidShapeOperation, "it's \xc3\xa9",
                  "Error { kind: InvalidShapeOperation, message: \"it's \xc3\xa9\" }"},
        // C1 control characters are escaped like the C0 ones.
        DebugCase{ErrorKind::InvalidBufferSize, "\xc2\x85",
                  R"(Error { kind: InvalidBufferSize, message: "\u{85}" })"},
        DebugCase{
            ErrorKind::TooManyDimensions, "Too many dimensions: 9 (max=8)",
            R"x(Error { kind: TooManyDimensions, message: "Too many dimensions: 9 (max=8)" })x"}));

TEST(ErrorDeathTest, ContractViolationStopsWithItsMessage) {
  // The call ends its process, so EXPECT_DEATH runs it in a child and matches the text against the
  // child's stderr.
  EXPECT_DEATH(nuv::contract_violation("broken"), "nuv: internal contract violated: broken");
}
