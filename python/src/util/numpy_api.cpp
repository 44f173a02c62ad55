// Owner of the NumPy C-API table.
#define NUV_NUMPY_API_DEFINE
#include "util/numpy_api.hpp"

#include <atomic>
#include <memory>

namespace nuv::py {

void import_numpy_api() {
  if (PyArray_ImportNumPyAPI() < 0) throw PyErrorSet{};
}

namespace {

std::atomic<NumpyItems*> items_cell{nullptr};

}  // namespace

const NumpyItems& numpy_items() {
  if (NumpyItems* items = items_cell.load(std::memory_order_acquire)) return *items;
  // Made with the GIL held and never waited for: a thread that loses the race
  // to store its copy simply drops it.
  // The scalar base type comes from the C API table: its Python module path
  // differs between NumPy 1 and 2, while `numpy.asarray` is the same in both.
  const Ref module = checked(PyImport_ImportModule("numpy"));
  Ref generic = Ref::borrow(reinterpret_cast<PyObject*>(&PyGenericArrType_Type));
  Ref asarray = checked(PyObject_GetAttrString(module.get(), "asarray"));
  auto made = std::make_unique<NumpyItems>(NumpyItems{generic.get(), asarray.get()});
  NumpyItems* expected = nullptr;
  if (items_cell.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel)) {
    generic.release();
    asarray.release();
    return *made.release();
  }
  return *expected;
}

}  // namespace nuv::py
