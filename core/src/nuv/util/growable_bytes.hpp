// An append-only byte buffer grown with realloc: large buffers are moved by
// remapping pages instead of copying, which keeps in-memory compaction near
// the codec's own speed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>

#include "nuv/util/allocation.hpp"

namespace nuv {

// Owns one malloc-family block, with len_ <= capacity_ throughout. Deleting the copies also rules
// out moves, so the block is freed exactly once. Pointers and spans handed out go stale when an
// append grows the buffer.
class GrowableBytes {
 public:
  GrowableBytes() = default;
  GrowableBytes(const GrowableBytes&) = delete;
  GrowableBytes& operator=(const GrowableBytes&) = delete;
  ~GrowableBytes() { std::free(ptr_); }

  std::size_t size() const { return len_; }
  const std::byte* data() const { return ptr_; }
  std::span<const std::byte> span() const { return {ptr_, len_}; }

  // The bytes must not lie inside this buffer, since growing may move it.
  void append(std::span<const std::byte> bytes) {
    if (bytes.empty()) return;
    if (capacity_ - len_ < bytes.size()) grow(bytes.size());
    std::memcpy(ptr_ + len_, bytes.data(), bytes.size());
    len_ += bytes.size();
  }

 private:
  void grow(std::size_t additional) {
    std::size_t wanted = len_ + additional;
    // Unsigned addition wraps, so a sum smaller than len_ means the request exceeds size_t.
    if (wanted < len_) throw AllocationFailure(SIZE_MAX, "compressed data");
    std::size_t capacity = capacity_ < 4096 ? 4096 : capacity_;
    // Doubling keeps repeated appends cheap: from 4096, a need of 14000 goes through 8192 to
    // 16384.
    while (capacity < wanted) {
      if (capacity > SIZE_MAX / 2) {
        capacity = wanted;
        break;
      }
      capacity *= 2;
    }
    void* grown = std::realloc(ptr_, capacity);
    // A failed realloc leaves the old block alive, and the members change only after success, so
    // the contents survive the exception.
    if (grown == nullptr) throw AllocationFailure(capacity, "compressed data");
    ptr_ = static_cast<std::byte*>(grown);
    capacity_ = capacity;
  }

  std::byte* ptr_ = nullptr;
  std::size_t len_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace nuv
