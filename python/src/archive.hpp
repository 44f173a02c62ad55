// read_array, write_array and Array.write_to, with the adapters that let the
// archive reader and writer run over Python file-like objects.
#pragma once

#include "util/ref.hpp"

namespace nuv::py {

extern PyMethodDef read_array_def;
extern PyMethodDef write_array_def;

// Array.write_to($self, path_or_writer, *, append=False, params=None, context=None)
PyObject* array_write_to(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames);
extern const char* const kArrayWriteToDoc;

}  // namespace nuv::py
