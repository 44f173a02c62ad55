// Growable byte buffer aligned to a run-time power of two; never clears bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace nuv {

class AlignedBytes {
 public:
  explicit AlignedBytes(std::uint64_t alignment = 128);
  // A moved-from buffer is an empty buffer of its old alignment.
  AlignedBytes(AlignedBytes&& other) noexcept
      : ptr_(other.ptr_),
        capacity_(other.capacity_),
        alignment_(other.alignment_),
        len_(other.len_) {
    other.ptr_ = placeholder(other.alignment_);
    other.capacity_ = 0;
    other.len_ = 0;
  }
  AlignedBytes& operator=(AlignedBytes&& other) noexcept {
    AlignedBytes tmp(std::move(other));
    swap(tmp);
    return *this;
  }
  AlignedBytes(const AlignedBytes&) = delete;
  AlignedBytes& operator=(const AlignedBytes&) = delete;
  ~AlignedBytes();

  std::uint64_t alignment() const { return alignment_; }
  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t size() const { return len_; }
  std::byte* data() { return ptr_; }
  const std::byte* data() const { return ptr_; }
  std::span<std::byte> span() { return {ptr_, static_cast<std::size_t>(len_)}; }
  std::span<const std::byte> span() const { return {ptr_, static_cast<std::size_t>(len_)}; }

  // Room for len + additional bytes: the larger of that, twice the capacity and 8.
  void grow_amortized(std::uint64_t len, std::uint64_t additional);
  // Room for exactly len + additional bytes when the capacity is short of it.
  void reserve_exact(std::uint64_t additional);
  void reserve(std::uint64_t additional) {
    if (capacity_ - len_ < additional) grow_amortized(len_, additional);
  }
  // Length 0, then room for n bytes, then length n; contents are unspecified.
  void resize_uninit(std::uint64_t n) {
    len_ = 0;
    if (capacity_ < n) grow_amortized(0, n);
    len_ = n;
  }
  void set_len(std::uint64_t n);
  void append(std::span<const std::byte> bytes);

  void swap(AlignedBytes& other) noexcept {
    std::swap(ptr_, other.ptr_);
    std::swap(capacity_, other.capacity_);
    std::swap(alignment_, other.alignment_);
    std::swap(len_, other.len_);
  }

 private:
  // Where an empty buffer points: non-null and suitably aligned.
  static std::byte* placeholder(std::uint64_t alignment) {
    return reinterpret_cast<std::byte*>(static_cast<std::uintptr_t>(alignment));
  }
  void reallocate(std::uint64_t new_capacity);

  std::byte* ptr_ = nullptr;
  std::uint64_t capacity_ = 0;
  std::uint64_t alignment_ = 1;
  std::uint64_t len_ = 0;
};

}  // namespace nuv
