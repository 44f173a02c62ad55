// Conversion between NumPy dtype descriptors and the core's element types.
#pragma once

#include <string>

#include "nuv/dtype.hpp"
#include "util/numpy_api.hpp"

namespace nuv::py {

// Raises ValueError for every dtype without a counterpart (NumPy's own errors
// pass through). Byte order is not looked at: see dtype_is_native.
Dtype dtype_from_numpy(PyArray_Descr* descr);

// What a dtype is for, which decides the advice noted on a refusal.
enum class DtypeUse { Data, CastTarget };

// As above; a plain dtype refused as a whole is also noted with the nearest
// one nuv holds, as the call to write for `use`.
Dtype dtype_from_numpy(PyArray_Descr* descr, DtypeUse use);

// Whether every scalar inside the dtype (fields and sub-arrays included) is
// stored in the machine's byte order.
bool dtype_is_native(PyArray_Descr* descr);

// A new reference to the NumPy dtype of `dtype`; ValueError when NumPy cannot
// reproduce its item size and alignment.
Ref dtype_to_numpy(const Dtype& dtype);

// The dtype as messages name it: "f64" for a plain scalar, NumPy's form
// ("[('a', '<f8')]") for any other, which users wrote and can read.
std::string dtype_text(const Dtype& dtype);

}  // namespace nuv::py
