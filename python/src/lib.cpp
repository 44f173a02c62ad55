// Module entry: multi-phase initialisation with one execution step that
// registers the classes and functions.
#include <algorithm>
#include <vector>

#include "array.hpp"
#include "codec.hpp"
#include "records/operation.hpp"
#include "util/error.hpp"
#include "util/numpy_api.hpp"

namespace nuv::py {

namespace {

// Builds the nuv module by multi-phase initialisation: PyInit_nuv hands the interpreter a static
// definition, and the interpreter runs module_exec on the module object it has created from it.
// That step loads the NumPy API, completes the operations, then adds the classes, the functions,
// the version and the aliases. The aliases have to come after the functions, because each one is
// looked up on the module by its function's name. Additions go through add_to_module, which keeps
// __all__ in step with the attributes. Helpers report failure by throwing, and guarded turns that
// into the -1 that an execution slot returns.
const char* const module_doc = R"(
Multi-dimensional array library with block-compressed storage and lazy-evaluated operations.

An array is cut into a grid of equal n-dimensional blocks and every block is
compressed on its own (byte or bit shuffle, then zstd). A read decompresses
only the blocks that overlap the requested region, so random access into a
large compressed array stays cheap. Arrays come from NumPy arrays, Python
scalars and nested sequences, and are read back into NumPy arrays.

## Quick start

```python
import numpy as np
import nuv

field = np.random.default_rng(0).normal(size=(2000, 3000))
a = nuv.compact(field)            # compressed, block by block
window = a[100:200, 2000:2100]    # decodes only the blocks it touches
whole = a.numpy()                 # everything, as a NumPy array
```

## When should I use this library?

When arrays are large, compress well (smooth fields, sensor data, images,
sparse or repetitive values) and are read in parts: windows, rows, single
elements. Reading one small region costs the blocks under it, not the whole
array.

## Array

### Creating an array

`nuv.compact(x)` encodes any array-like; `nuv.asarray(x)` wraps a NumPy array
without copying it (or a scalar as a zero-dimensional constant). `Array` has
no constructor of its own.

### Reading data

`a.numpy()` returns the whole array, `a[index]` and `a.numpy(index)` the region
that a basic index selects: integers, slices with step 1 and one ellipsis.
Integer-indexed axes are dropped, as in NumPy. Unlike NumPy, bounds are never
clamped: a slice reaching past the end, or starting at it, is an IndexError.
Pass `context=nuv.ReadContext()` to reuse decoding buffers across many small
reads.

### Block shape

The `params` dictionary of `compact` sets the block shape, the compression
level and the filters. An unspecified block shape is chosen from a byte budget
(`block_size`, by default the L1 data cache size): dimensions are filled
innermost first until the block reaches the budget, then an axis left shorter
than a sixteenth of its length is lengthened towards that sixteenth, but never
past 16 budgets per block (512 KiB with a 32 KiB L1 cache) unless the fixed
extents alone hold more.

## Limits

At most 8 array dimensions; struct element types whose fields carry an inner
shape of at most 4 dimensions; little-endian platforms only.
)";

// Every name added to the module also goes into __all__ (made on first use).
void add_to_module(PyObject* module, const char* name, PyObject* value) {
  Ref all = Ref::steal_nullable(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    // Only AttributeError means that the list does not exist yet. Any other error is passed on, so
    // that a real failure is not hidden behind a fresh empty list.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrorSet{};
    PyErr_Clear();
    all = checked(PyList_New(0));
    // The module takes its own reference to the same list object, so the append below is visible
    // through the module.
    if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) throw PyErrorSet{};
  }
  const Ref text = checked(PyUnicode_FromString(name));
  if (PyList_Append(all.get(), text.get()) < 0) throw PyErrorSet{};
  // Setting the attribute adds a reference of its own, so the caller keeps ownership of `value`.
  if (PyObject_SetAttr(module, text.get(), value) < 0) throw PyErrorSet{};
}

// A built-in function bound to the module, added under its own __name__.
void add_function(PyObject* module, PyMethodDef* def) {
  const Ref module_name = checked(PyModule_GetNameObject(module));
  // The module object becomes the function's self and the module name its __module__. `def` is
  // kept by pointer, not copied, so it has to live as long as the function.
  const Ref function = checked(PyCFunction_NewEx(def, module, module_name.get()));
  const Ref name = checked(PyObject_GetAttrString(function.get(), "__name__"));
  // The UTF-8 text is cached inside `name`, which therefore has to stay alive until the function
  // has been added.
  const char* text = PyUnicode_AsUTF8(name.get());
  if (text == nullptr) throw PyErrorSet{};
  add_to_module(module, text, function.get());
}

// Its failure becomes RuntimeError "An error occurred while initializing class <name>".
void add_class(PyObject* module, const char* name, PyTypeObject* (*make_type)()) {
  PyTypeObject* type = nullptr;
  try {
    type = make_type();
  } catch (const PyErrorSet&) {
    // The first error is dropped here, so the RuntimeError names the class but not the cause. C++
    // exceptions of other types are not translated and pass on to the caller.
    PyErr_Clear();
    raise(PyExc_RuntimeError, "An error occurred while initializing class {}", name);
  }
  add_to_module(module, name, reinterpret_cast<PyObject*>(type));
}

const char* module_docstring() {
  return module_doc;
}

// constinit demands constant initialisation, so both records are complete before the dynamic
// initialisation of any object that refers to them.
constinit records::VariableRecord version_record{"__version__", "nuv", records::str_type};
constinit records::ModuleDocRecord module_doc_record{"nuv", module_docstring};
const records::Pushed<records::VariableRecord> version_pushed{version_record};
const records::Pushed<records::ModuleDocRecord> module_doc_pushed{module_doc_record};

// Each alias is the registered function object itself, under a second name.
void add_aliases(PyObject* module, const std::vector<const RegisteredOperation*>& operations) {
  std::vector<const Operation*> aliased;
  for (const RegisteredOperation* registered : operations) {
    // A null alias name marks an operation that has no second name.
    if (registered->operation.alias.name != nullptr) aliased.push_back(&registered->operation);
  }
  // The rank alone fixes the order of the aliases in __all__, whatever order the operations came
  // in. The sort is not stable, so equal ranks would come out in no fixed order.
  std::ranges::sort(aliased, {}, [](const Operation* operation) { return operation->alias.rank; });
  for (const Operation* operation : aliased) {
    // Fetching the attribute gives the very object added earlier. Before the functions are added,
    // this lookup would fail with AttributeError.
    const Ref function = checked(PyObject_GetAttrString(module, operation->name));
    add_to_module(module, operation->alias.name, function.get());
  }
}

// The body of the execution slot. Any throw inside ends the import, and the steps are ordered so
// that later ones find what earlier ones set up.
int module_exec(PyObject* module) {
  return guarded<int>(-1, [&] {
    if (module == nullptr) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "no module object");
      throw PyErrorSet{};
    }
    if (!PyModule_Check(module)) {
      raise(PyExc_TypeError, "expected a module, got {}", Py_TYPE(module)->tp_name);
    }
    // NumPy's C API is reached through a pointer table that has to be loaded first, so this
    // precedes the creation of the classes and everything else that may use NumPy.
    import_numpy_api();
    // A table the binding names but the core lacks fails the import, not a call.
    try {
      complete_operations();
    } catch (const Error& error) {
      raise(PyExc_ImportError, std::string_view(error.what()));
    }
    // The classes are added first and so lead __all__, followed by the functions, __version__ and
    // the aliases.
    add_class(module, "Array", array_type);
    add_class(module, "ReadContext", read_context_type);
    // The functions in the order of __all__: by section, then by name.
    const std::vector<const RegisteredOperation*> operations = operations_in_order();
    for (const RegisteredOperation* registered : operations)
      add_function(module, registered->record.def);
    const Ref version = checked(PyUnicode_FromString(NUV_VERSION));
    add_to_module(module, "__version__", version.get());
    add_aliases(module, operations);
    return 0;
  });
}

// The interpreter walks this table until the zero entry. The GIL slot exists from Python 3.13 on
// and tells a free-threaded interpreter that it need not switch the GIL back on for this module.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
#if PY_VERSION_HEX >= 0x030D0000
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

// The size of 0 says that the module keeps no per-module state; multi-phase initialisation does
// not accept a negative size. The method table is null because module_exec adds the functions
// itself.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "nuv", module_doc, 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace nuv::py

// Returns the prepared definition, not a module, so the errors of setting up NumPy, classes and
// functions arise later, in module_exec.
PyMODINIT_FUNC PyInit_nuv() {
  return PyModuleDef_Init(&nuv::py::module_def);
}
