// Bit-level element rules (and, or, xor, not, shifts, rotations, bit counts,
// bit and byte reversal), and their nodes (the tables of the bitwise and
// logical operations are registered by name: ops/registry.hpp). Integers are handled as unsigned
// w-bit patterns, so no rule has a signed overflow or a shift past the width.
#pragma once

#include <bit>
#include <concepts>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "nuv/ops/common/dispatch.hpp"
#include "nuv/ops/op1/op1.hpp"
#include "nuv/ops/op2/op2.hpp"

namespace nuv::ops::bitwise {

template <Integer T>
using Bits = std::make_unsigned_t<T>;

template <Integer T>
inline constexpr unsigned kWidth = sizeof(T) * 8;

template <Integer T>
constexpr Bits<T> bits_of(T x) {
  return static_cast<Bits<T>>(x);
}
// Narrowing back to T keeps the low w bits (two's complement for signed T).
template <Integer T, class U>
constexpr T from_bits(U bits) {
  return static_cast<T>(static_cast<Bits<T>>(bits));
}

// Only the low log2(w) bits of a count take part, for either signedness.
template <Integer T, Integer C>
constexpr unsigned shift_count(C count) {
  return static_cast<unsigned>(static_cast<std::make_unsigned_t<C>>(count) & (kWidth<T> - 1));
}

struct AndKernel {
  template <class T>
  constexpr T operator()(T a, T b) const {
    if constexpr (std::same_as<T, bool>) {
      return a && b;
    } else {
      return from_bits<T>(bits_of(a) & bits_of(b));
    }
  }
};

struct OrKernel {
  template <class T>
  constexpr T operator()(T a, T b) const {
    if constexpr (std::same_as<T, bool>) {
      return a || b;
    } else {
      return from_bits<T>(bits_of(a) | bits_of(b));
    }
  }
};

struct XorKernel {
  template <class T>
  constexpr T operator()(T a, T b) const {
    if constexpr (std::same_as<T, bool>) {
      return a != b;
    } else {
      return from_bits<T>(bits_of(a) ^ bits_of(b));
    }
  }
};

struct NotKernel {
  template <class T>
  constexpr T operator()(T x) const {
    if constexpr (std::same_as<T, bool>) {
      return !x;
    } else {
      return from_bits<T>(~bits_of(x));
    }
  }
};

struct ShiftLeftKernel {
  template <Integer T>
  constexpr T operator()(T a, T b) const {
    // At least 32 bits wide, so the shifted pattern is never promoted to int.
    using Wide = std::common_type_t<Bits<T>, std::uint32_t>;
    return from_bits<T>(static_cast<Wide>(bits_of(a)) << shift_count<T>(b));
  }
};

struct ShiftRightKernel {
  template <Integer T>
  constexpr T operator()(T a, T b) const {
    // Signed values shift arithmetically (defined for negatives since C++20).
    return static_cast<T>(a >> shift_count<T>(b));
  }
};

struct RotateLeftKernel {
  template <Integer T>
  constexpr T operator()(T a, std::uint32_t n) const {
    return from_bits<T>(std::rotl(bits_of(a), static_cast<int>(n % kWidth<T>)));
  }
};

struct RotateRightKernel {
  template <Integer T>
  constexpr T operator()(T a, std::uint32_t n) const {
    return from_bits<T>(std::rotr(bits_of(a), static_cast<int>(n % kWidth<T>)));
  }
};

struct CountOnesKernel {
  template <Integer T>
  constexpr std::uint32_t operator()(T x) const {
    return static_cast<std::uint32_t>(std::popcount(bits_of(x)));
  }
};

struct CountZerosKernel {
  template <Integer T>
  constexpr std::uint32_t operator()(T x) const {
    return kWidth<T> - static_cast<std::uint32_t>(std::popcount(bits_of(x)));
  }
};

struct LeadingZerosKernel {
  template <Integer T>
  constexpr std::uint32_t operator()(T x) const {
    return static_cast<std::uint32_t>(std::countl_zero(bits_of(x)));
  }
};

struct TrailingZerosKernel {
  template <Integer T>
  constexpr std::uint32_t operator()(T x) const {
    return static_cast<std::uint32_t>(std::countr_zero(bits_of(x)));
  }
};

// Byte order reversed by shifts, one byte at a time from the low end.
template <std::unsigned_integral U>
constexpr U reverse_bytes(U x) {
  if constexpr (sizeof(U) == 1) {
    return x;
  } else {
    U out = 0;
    for (unsigned i = 0; i < sizeof(U); ++i) {
      out = static_cast<U>((out << 8) | (x & 0xFFu));
      x = static_cast<U>(x >> 8);
    }
    return out;
  }
}

struct SwapBytesKernel {
  template <Integer T>
  constexpr T operator()(T x) const {
    return from_bits<T>(reverse_bytes(bits_of(x)));
  }
};

struct ReverseBitsKernel {
  template <Integer T>
  constexpr T operator()(T x) const {
    // Swap neighbouring bits, then pairs, then nibbles; the byte reversal
    // finishes the job.
    using U = Bits<T>;
    using Wide = std::common_type_t<U, std::uint32_t>;
    constexpr Wide all = std::numeric_limits<U>::max();
    constexpr Wide m1 = all / 3;   // 0x55..
    constexpr Wide m2 = all / 5;   // 0x33..
    constexpr Wide m4 = all / 17;  // 0x0F..
    Wide v = bits_of(x);
    v = ((v >> 1) & m1) | ((v & m1) << 1);
    v = ((v >> 2) & m2) | ((v & m2) << 2);
    v = ((v >> 4) & m4) | ((v & m4) << 4);
    return from_bits<T>(reverse_bytes(static_cast<U>(v)));
  }
};

template <ScalarType T>
using And = op2::Op2<T, T, AndKernel>;
template <ScalarType T>
using Or = op2::Op2<T, T, OrKernel>;
template <ScalarType T>
using Xor = op2::Op2<T, T, XorKernel>;
template <ScalarType T>
using BitwiseShiftLeft = op2::Op2<T, T, ShiftLeftKernel>;
template <ScalarType T>
using BitwiseShiftRight = op2::Op2<T, T, ShiftRightKernel>;
template <ScalarType T>
using BitwiseRotateLeft = op2::Op2<T, std::uint32_t, RotateLeftKernel>;
template <ScalarType T>
using BitwiseRotateRight = op2::Op2<T, std::uint32_t, RotateRightKernel>;

template <ScalarType T>
using Not = op1::Op1<T, NotKernel>;
template <ScalarType T>
using CountOnes = op1::Op1<T, CountOnesKernel>;
template <ScalarType T>
using CountZeros = op1::Op1<T, CountZerosKernel>;
template <ScalarType T>
using LeadingZeros = op1::Op1<T, LeadingZerosKernel>;
template <ScalarType T>
using TrailingZeros = op1::Op1<T, TrailingZerosKernel>;
template <ScalarType T>
using ReverseBits = op1::Op1<T, ReverseBitsKernel>;
template <ScalarType T>
using SwapBytes = op1::Op1<T, SwapBytesKernel>;

}  // namespace nuv::ops::bitwise
