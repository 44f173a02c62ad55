// The reductions of module nuv (sum, product, mean, var, std, min, max, all,
// any, argmin, argmax) and the Array methods that call them; each builds one
// lazy reduction node and reads nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "util/ref.hpp"

namespace nuv::py::reduction {

// Bodies shared by the module functions and the Array methods, called with
// arguments already converted: `axis` absent means every axis, an empty list
// none.
using AxisList = std::optional<std::vector<std::int32_t>>;
Ref sum(PyObject* array, const AxisList& axis, bool keepdims);
Ref product(PyObject* array, const AxisList& axis, bool keepdims);
Ref mean(PyObject* array, const AxisList& axis, bool keepdims);
Ref min(PyObject* array, const AxisList& axis, bool keepdims);
Ref max(PyObject* array, const AxisList& axis, bool keepdims);
Ref all(PyObject* array, const AxisList& axis, bool keepdims);
Ref any(PyObject* array, const AxisList& axis, bool keepdims);
Ref var(PyObject* array, const AxisList& axis, bool keepdims, double ddof);
Ref std_dev(PyObject* array, const AxisList& axis, bool keepdims, double ddof);
Ref argmin(PyObject* array, std::optional<std::int32_t> axis, bool keepdims);
Ref argmax(PyObject* array, std::optional<std::int32_t> axis, bool keepdims);

}  // namespace nuv::py::reduction

namespace nuv::py {

// Module functions, in registration order.
extern PyMethodDef all_def;
extern PyMethodDef any_def;
extern PyMethodDef argmax_def;
extern PyMethodDef argmin_def;
extern PyMethodDef max_def;
extern PyMethodDef mean_def;
extern PyMethodDef min_def;
extern PyMethodDef product_def;
extern PyMethodDef std_def;
extern PyMethodDef sum_def;
extern PyMethodDef var_def;

// Array methods sum, prod, mean, var, std, min, max, argmin, argmax, all and
// any, ready for the method table (docstrings begin with the `$self` text
// signatures).
extern PyMethodDef array_sum_def;
extern PyMethodDef array_prod_def;
extern PyMethodDef array_mean_def;
extern PyMethodDef array_var_def;
extern PyMethodDef array_std_def;
extern PyMethodDef array_min_def;
extern PyMethodDef array_max_def;
extern PyMethodDef array_argmin_def;
extern PyMethodDef array_argmax_def;
extern PyMethodDef array_all_def;
extern PyMethodDef array_any_def;

}  // namespace nuv::py
