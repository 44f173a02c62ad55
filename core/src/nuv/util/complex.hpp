// Complex numbers laid out as two T (real, then imaginary); formulas are written out
// where they are used rather than taken from std::complex.
#pragma once

namespace nuv {

template <class T>
struct Complex {
  T re;
  T im;
  friend bool operator==(const Complex&, const Complex&) = default;
};

}  // namespace nuv
