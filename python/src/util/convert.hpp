// Conversions of Python values into C++ values: integers of a given width,
// texts, sequences of either, and the one-or-many integer arguments.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/ref.hpp"

namespace nuv::py {

// The items of a sequence argument; a str or a non-sequence is a TypeError.
std::vector<Ref> sequence_items(PyObject* obj);

// Python's integer conversion (int, bool, __index__) into T; OverflowError
// outside T's range. T is one of int32, int64, uint32, uint64.
template <class T>
T extract_int(PyObject* obj);

// A str, as UTF-8.
std::string extract_str(PyObject* obj);

// A sequence (a str is refused) whose items convert with extract_int<T>.
template <class T>
std::vector<T> extract_int_vec(PyObject* obj);
// A sequence (a str is refused) of str.
std::vector<std::string> extract_str_vec(PyObject* obj);

// One integer or a sequence of them (axes are int32, shapes int64); a
// failure is noted with what the argument `name` wants.
template <class T>
std::vector<T> extract_int_or_vec(PyObject* obj, std::string_view name);

// Runs a conversion of the named argument; a failure keeps its exception and
// gets the note "while processing '<name>'".
template <class F>
decltype(auto) converting_argument(std::string_view name, F&& convert);

void note_argument(std::string_view name);

// Arguments converted with their failures noted (see converting_argument).
// A flag: a Python bool or a NumPy bool scalar, absent being false; anything
// else (an int included) is TypeError "argument '<name>' must be bool, not <type>".
bool flag_argument(const char* name, PyObject* value);
// A float, as float() takes it.
double float_argument(const char* name, PyObject* value);

template <class F>
decltype(auto) converting_argument(std::string_view name, F&& convert) {
  try {
    return convert();
  } catch (const PyErrorSet&) {
    note_argument(name);
    throw;
  }
}

}  // namespace nuv::py
