// IEEE 754 binary16 held as its bits; arithmetic goes through the conversion routines.
#pragma once

#include <cstdint>

namespace nuv {

struct Half {
  std::uint16_t bits;
  friend bool operator==(Half, Half) = default;
};

}  // namespace nuv
