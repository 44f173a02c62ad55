// Stub records of the module functions that are not operation records.
#include "archive.hpp"
#include "ops/as_array.hpp"
#include "ops/astype.hpp"
#include "ops/sub_dtype.hpp"
#include "stubs/types.hpp"

namespace nuv::py {

namespace stubs {
namespace {

// Describes each function's parameters and return type as constant data, then expands one macro
// per function to tie them to that function's definition. The parameter lists hold pointers to
// type functions and to shared default objects, so they can be constexpr while the type
// expressions are built later. Each record is constinit, so it is complete before any dynamic
// initialisation runs, and a Pushed object is then constructed from it.
constexpr std::array kCompactParams{positional("array", any_type),
                                    keyword("dtype", optional<any_type>, &kNone),
                                    keyword("params", optional<dict_type>, &kNone),
                                    keyword("context", optional<read_context_class>, &kNone)};
constexpr std::array kReadParams{
    positional("path_or_reader", any_type),        keyword("params", optional<dict_type>, &kNone),
    keyword("offset", optional<int_type>, &kNone), keyword("len", optional<int_type>, &kNone),
    keyword("mmap", bool_type, &kFalse),           keyword("validation", validation_type, &kNone)};
// Kept apart from kUnaryParams because the operand's keyword name here is "value", not "array".
constexpr std::array kValueParams{positional("value", any_type)};
constexpr std::array kSubFieldParams{positional("array", any_type),
                                     positional("sub_field", str_type)};

}  // namespace
}  // namespace stubs

// The record of `name_def`, located where that definition is.
#define NUV_FUNCTION_RECORD(name, section, params, returns)                                   \
  extern const ::std::source_location name##_def_source;                                      \
  namespace {                                                                                 \
  constinit stubs::FunctionRecord name##_record{&name##_def, stubs::params, stubs::returns,   \
                                                &name##_def_source, stubs::Section::section}; \
  const stubs::Pushed<stubs::FunctionRecord> name##_pushed{name##_record};                    \
  }

// The name is pasted into every identifier: compact uses compact_def and compact_def_source, and
// creates compact_record and compact_pushed. The source location is declared outside the unnamed
// namespace so that it links to a definition elsewhere, while the record and its Pushed object
// stay local to this translation unit.
NUV_FUNCTION_RECORD(compact, Io, kCompactParams, array_class)
NUV_FUNCTION_RECORD(read_array, Io, kReadParams, array_class)
NUV_FUNCTION_RECORD(write_array, Io, kWriteParams, none_type)
NUV_FUNCTION_RECORD(asarray, Conversion, kValueParams, array_class)
NUV_FUNCTION_RECORD(astype, Conversion, kAstypeParams, array_class)

NUV_FUNCTION_RECORD(dtype_sub_field, Parts, kSubFieldParams, array_class)

#undef NUV_FUNCTION_RECORD

}  // namespace nuv::py
