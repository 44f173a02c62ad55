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

PyObject* import_multiarray() {
  // NumPy 2 moved its core package; 1.x still has the old name.
  PyObject* module = PyImport_ImportModule("numpy._core.multiarray");
  if (module == nullptr && PyErr_ExceptionMatches(PyExc_ImportError)) {
    PyErr_Clear();
    module = PyImport_ImportModule("numpy.core.multiarray");
  }
  return module;
}

std::atomic<NumpyItems*> items_cell{nullptr};

}  // namespace

const NumpyItems& numpy_items() {
  if (NumpyItems* items = items_cell.load(std::memory_order_acquire)) return *items;
  // Made with the GIL held and never waited for: a thread that loses the race
  // to store its copy simply drops it.
  const Ref module = checked(import_multiarray());
  Ref generic = checked(PyObject_GetAttrString(module.get(), "generic"));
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
