#include <cerrno>

#include <gtest/gtest.h>

#include "nuv/error.hpp"

using nuv::Error;
using nuv::ErrorKind;

TEST(Error, TextIsMessageOnly) {
  Error e(ErrorKind::CodecError, "boom");
  EXPECT_STREQ(e.what(), "boom");
  EXPECT_EQ(e.kind(), ErrorKind::CodecError);
}

TEST(Error, IoFromOsError) {
  Error e = Error::io(ENOENT);
  EXPECT_EQ(e.kind(), ErrorKind::Io);
  EXPECT_EQ(e.message().rfind("IO error: ", 0), 0u);
  EXPECT_TRUE(e.message().ends_with("(os error 2)")) << e.message();
}

TEST(Error, DebugNamesKindAndQuotesMessage) {
  EXPECT_EQ(Error(ErrorKind::InvalidIndex, "a \"b\"\n").debug(),
            R"(Error { kind: InvalidIndex, message: "a \"b\"\n" })");
  EXPECT_EQ(Error(ErrorKind::CodecError, "x").debug(), R"(Error { kind: CodecError, message: "x" })");
}
