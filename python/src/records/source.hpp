// Where a registered Python object is defined, for the type-stub records.
#pragma once

#include <source_location>

// Placed on the line just above a definition: defines `name_source`, the file,
// line and column of that spot, constant-initialised so that the stub records
// can point at it from any translation unit whatever the initialisation order.
#define NUV_STUB_SOURCE(name)                        \
  extern const ::std::source_location name##_source; \
  constinit const ::std::source_location name##_source = ::std::source_location::current();
