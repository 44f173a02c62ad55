// Module initialiser: multi-phase init, one exec step.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

int nuv_exec(PyObject* module) {
  return PyModule_AddStringConstant(module, "__version__", "0.0.3");
}

PyModuleDef_Slot nuv_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(nuv_exec)},
#if PY_VERSION_HEX >= 0x030D0000
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef nuv_module = {
    PyModuleDef_HEAD_INIT, "nuv", "Block-compressed n-dimensional arrays with lazy operations.",
    0, nullptr, nuv_slots, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_nuv() { return PyModuleDef_Init(&nuv_module); }
