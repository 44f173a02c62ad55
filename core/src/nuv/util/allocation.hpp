// Allocation failures that say what was being allocated: a bare
// std::bad_alloc reaches Python as an empty MemoryError, which leaves the
// caller guessing which size of theirs was too large.
#pragma once

#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace nuv {

// Still a std::bad_alloc, so code that gives up on any allocation failure
// treats it alike; what() is "failed to allocate {bytes} bytes for {purpose}".
class AllocationFailure : public std::bad_alloc {
 public:
  AllocationFailure(std::uint64_t bytes, std::string_view purpose);
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// Runs `allocate`; a failure to allocate (a std::vector past its largest
// size included) becomes an AllocationFailure naming `bytes` and `purpose`.
template <class F>
decltype(auto) allocating(std::uint64_t bytes, std::string_view purpose, F&& allocate) {
  try {
    return std::forward<F>(allocate)();
  } catch (const std::bad_alloc&) {
    throw AllocationFailure(bytes, purpose);
  } catch (const std::length_error&) {
    throw AllocationFailure(bytes, purpose);
  }
}

}  // namespace nuv
