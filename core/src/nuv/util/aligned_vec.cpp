// Aligned allocation and the amortised growth rule.
#include "nuv/util/aligned_vec.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "nuv/error.hpp"
#include "nuv/util/allocation.hpp"

namespace nuv {

namespace {
// Manages one aligned block whose capacity also records ownership: at 0 the pointer is a mere
// placeholder that must not be dereferenced or freed. Growth requests work out a new capacity and
// hand it to reallocate(), which alone replaces the block. The length stays within the capacity,
// so their difference cannot wrap.
[[noreturn]] void capacity_overflow() {
  contract_violation("capacity overflow");
}

bool is_power_of_two(std::uint64_t v) {
  return v != 0 && (v & (v - 1)) == 0;
}
}  // namespace

AlignedBytes::AlignedBytes(std::uint64_t alignment) : alignment_(alignment) {
  if (!is_power_of_two(alignment)) {
    contract_violation(fmt::format("alignment ({}) is not a power of two.", alignment));
  }
  ptr_ = placeholder(alignment);
}

AlignedBytes::~AlignedBytes() {
  if (capacity_ != 0) ::operator delete(ptr_, std::align_val_t(alignment_));
}

void AlignedBytes::reallocate(std::uint64_t new_capacity) {
  // Leaves room to round the size up to the alignment without passing 2^63.
  if (new_capacity > (std::uint64_t{1} << 63) - alignment_) capacity_overflow();
  // The Python layer turns the failure into MemoryError with this text.
  auto* fresh = allocating(new_capacity, "a buffer", [&] {
    return static_cast<std::byte*>(
        ::operator new(static_cast<std::size_t>(new_capacity), std::align_val_t(alignment_)));
  });
  // The old block is freed only after the new one exists, so a failed allocation leaves the buffer
  // as it was. All of the old capacity is copied, so the new one must not be smaller.
  if (capacity_ != 0) {
    std::memcpy(fresh, ptr_, static_cast<std::size_t>(capacity_));
    ::operator delete(ptr_, std::align_val_t(alignment_));
  }
  ptr_ = fresh;
  capacity_ = new_capacity;
}

void AlignedBytes::grow_amortized(std::uint64_t len, std::uint64_t additional) {
  if (capacity_ == 0) {
    reallocate(std::max<std::uint64_t>(additional, 8));
    return;
  }
  std::uint64_t wanted;
  // With capacity 100, length 90 and 20 more, 110 is wanted and 200 allocated; reserve_exact would
  // allocate 110.
  if (__builtin_add_overflow(len, additional, &wanted)) capacity_overflow();
  // Twice the capacity cannot wrap: capacities stay below 2^63.
  reallocate(std::max({wanted, capacity_ * 2, std::uint64_t{8}}));
}

void AlignedBytes::reserve_exact(std::uint64_t additional) {
  if (capacity_ - len_ >= additional) return;
  std::uint64_t wanted;
  if (__builtin_add_overflow(len_, additional, &wanted)) capacity_overflow();
  reallocate(wanted);
}

void AlignedBytes::set_len(std::uint64_t n) {
  if (n > capacity_) contract_violation("AlignedBytes: length beyond capacity");
  len_ = n;
}

void AlignedBytes::append(std::span<const std::byte> bytes) {
  // This may free the old block, so `bytes` must not point into this buffer.
  reserve(bytes.size());
  if (!bytes.empty()) std::memcpy(ptr_ + len_, bytes.data(), bytes.size());
  len_ += bytes.size();
}

}  // namespace nuv
