// The complex parts real and imag: each component copied bit for bit into an
// array of the component type.
#pragma once

#include "nuv/ops/op1/op1.hpp"
#include "nuv/util/complex.hpp"

namespace nuv::ops::complex {

template <class C>
struct RealKernel {
  C operator()(Complex<C> z) const { return z.re; }
};

template <class C>
struct ImaginaryKernel {
  C operator()(Complex<C> z) const { return z.im; }
};

template <class C>
using Real = op1::Op1<Complex<C>, RealKernel<C>>;
template <class C>
using Imaginary = op1::Op1<Complex<C>, ImaginaryKernel<C>>;

}  // namespace nuv::ops::complex
