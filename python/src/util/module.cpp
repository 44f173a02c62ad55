// Module registration helpers.
#include "util/module.hpp"

#include "util/error.hpp"

namespace nuv::py {

void add_to_module(PyObject* module, const char* name, PyObject* value) {
  Ref all = Ref::steal_nullable(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrorSet{};
    PyErr_Clear();
    all = checked(PyList_New(0));
    if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) throw PyErrorSet{};
  }
  const Ref text = checked(PyUnicode_FromString(name));
  if (PyList_Append(all.get(), text.get()) < 0) throw PyErrorSet{};
  if (PyObject_SetAttr(module, text.get(), value) < 0) throw PyErrorSet{};
}

void add_function(PyObject* module, PyMethodDef* def) {
  const Ref module_name = checked(PyModule_GetNameObject(module));
  const Ref function = checked(PyCFunction_NewEx(def, module, module_name.get()));
  const Ref name = checked(PyObject_GetAttrString(function.get(), "__name__"));
  const char* text = PyUnicode_AsUTF8(name.get());
  if (text == nullptr) throw PyErrorSet{};
  add_to_module(module, text, function.get());
}

void add_class(PyObject* module, const char* name, PyTypeObject* (*make_type)()) {
  PyTypeObject* type = nullptr;
  try {
    type = make_type();
  } catch (const PyErrorSet&) {
    PyErr_Clear();
    raise(PyExc_RuntimeError, "An error occurred while initializing class {}", name);
  }
  add_to_module(module, name, reinterpret_cast<PyObject*>(type));
}

void add_alias(PyObject* module, const char* alias, const char* target) {
  const Ref value = checked(PyObject_GetAttrString(module, target));
  add_to_module(module, alias, value.get());
}

}  // namespace nuv::py
