// Argument binding for the module's built-in functions and methods.
#include "util/args.hpp"

#include <fmt/format.h>

#include "util/convert.hpp"
#include "util/error.hpp"

namespace nuv::py {

namespace {

// Assigns call arguments to parameter slots in three passes: positional values by index, keyword
// values by name, then a check that required slots are filled. The counting helpers stop at the
// first entry that does not qualify, so a parameter list must put positional parameters before
// keyword-only ones. A null slot means "not given" throughout, which is how repeated and missing
// arguments are detected.
std::size_t positional_capacity(std::span<const Param> params) {
  std::size_t n = 0;
  while (n < params.size() && !params[n].keyword_only)
    ++n;
  return n;
}

// Used for the wording of the surplus message. For a required array, an optional axis and a
// keyword-only keepdims it gives 1, while positional_capacity gives 2.
std::size_t positional_required(std::span<const Param> params) {
  std::size_t n = 0;
  while (n < params.size() && !params[n].keyword_only && params[n].required)
    ++n;
  return n;
}

[[noreturn]] void raise_too_many_positional(std::string_view function,
                                            std::span<const Param> params, Py_ssize_t nargs) {
  const std::size_t max = positional_capacity(params);
  const std::size_t min = positional_required(params);
  // With bounds 1 and 2 and three values the text reads "takes from 1 to 2 positional arguments
  // but 3 were given"; with both bounds 1 the noun is singular.
  const std::string takes =
      min == max ? fmt::format("{}", max) : fmt::format("from {} to {}", min, max);
  raise(PyExc_TypeError, "{}() takes {} positional argument{} but {} {} given", function, takes,
        min == max && max == 1 ? "" : "s", nargs, nargs == 1 ? "was" : "were");
}

}  // namespace

void bind_arguments(std::string_view function, std::span<const Param> params, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames, std::span<PyObject*> out) {
  // Must come before the copy below, which would otherwise write positional values into
  // keyword-only slots or past the end of out.
  if (static_cast<std::size_t>(nargs) > positional_capacity(params)) {
    raise_too_many_positional(function, params, nargs);
  }
  for (Py_ssize_t i = 0; i < nargs; ++i)
    out[static_cast<std::size_t>(i)] = args[i];
  const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    // The list's size serves as the "no match" marker, since it is not a valid index.
    std::size_t slot = params.size();
    for (std::size_t p = 0; p < params.size(); ++p) {
      if (PyUnicode_CompareWithASCIIString(key, params[p].name) == 0) {
        slot = p;
        break;
      }
    }
    if (slot == params.size()) {
      const char* text = PyUnicode_AsUTF8(key);
      // A name with lone surrogates cannot be encoded as UTF-8; that error is dropped so the
      // TypeError about the keyword is the one reported.
      if (text == nullptr) {
        PyErr_Clear();
        text = "?";
      }
      raise(PyExc_TypeError, "{}() got an unexpected keyword argument '{}'", function, text);
    }
    // Relies on out being all null on entry, as Signature::bind provides. It catches a parameter
    // given both by position and by keyword.
    if (out[slot] != nullptr) {
      raise(PyExc_TypeError, "{}() got multiple values for argument '{}'", function,
            params[slot].name);
    }
    // Fast calls place keyword values directly after the positional ones: with nargs 2, the second
    // keyword's value is args[3].
    out[slot] = args[nargs + k];
  }
  for (std::size_t p = 0; p < params.size(); ++p) {
    if (params[p].required && out[p] == nullptr) {
      raise(PyExc_TypeError, "{}() missing required {}argument '{}' (pos {})", function,
            params[p].keyword_only ? "keyword-only " : "", params[p].name, p + 1);
    }
  }
}

void check_optional_type(PyObject* arg, PyTypeObject* type, std::string_view argument,
                         std::string_view type_text) {
  // Subclasses of the type pass as well.
  if (arg == nullptr || arg == Py_None || PyObject_TypeCheck(arg, type)) return;
  converting_argument(argument, [&] {
    raise(PyExc_TypeError, "argument '{}' must be {} or None, not {}", argument, type_text,
          Py_TYPE(arg)->tp_name);
  });
}

}  // namespace nuv::py
