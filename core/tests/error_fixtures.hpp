// Checks on the Error a call throws, shared by the core tests.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "nuv/error.hpp"

namespace nuv::test {

// The message of the Error a call throws, with its kind checked.
template <class F>
std::string error_message(F&& f, ErrorKind kind) {
  try {
    f();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), kind) << e.message();
    return e.message();
  }
  ADD_FAILURE() << "no error thrown";
  return {};
}

template <class F>
void expect_error(F&& call, ErrorKind kind, const std::string& message) {
  EXPECT_EQ(error_message(call, kind), message);
}

}  // namespace nuv::test
