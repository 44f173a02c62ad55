# Finds what the build needs from the system and, before anything is compiled,
# stops with one message naming every missing piece by its Debian package, so a
# source build is one apt-get away from working rather than one per attempt.
#
# Gives NUV_FMT_TARGET, NUV_ZSTD_TARGET and PROTOZERO_INCLUDE_DIR.
#
# NUV_WHEEL_DEPS names a folder laid out by packaging/wheel-deps.sh: {fmt} and
# protozero headers plus zstd's single-file source, compiled here with the
# wheel's own toolchain so that nothing in the wheel needs a newer glibc than
# its tag says, and the libm bindings of packaging/glibc_math.h.

set(NUV_WHEEL_DEPS "" CACHE PATH "Headers and zstd source for a portable wheel build")
set(nuv_missing "")

# Looked for before CMake's own compiler check, which would stop at the first miss.
if(NOT CMAKE_CXX_COMPILER AND "$ENV{CXX}" STREQUAL "")
  find_program(NUV_CXX NAMES c++ g++ clang++)
  if(NOT NUV_CXX)
    list(APPEND nuv_missing "g++ (a C++20 compiler, g++ 12 or newer)")
  endif()
endif()
if(NOT nuv_missing)
  enable_language(CXX)
endif()

if(NUV_WHEEL_DEPS AND NOT nuv_missing)
  enable_language(C)
  set(CMAKE_C_FLAGS_RELEASE "-O3")
  if(NUV_PREBUILT_CORE)
    # Compiled with the core in NUV_PREBUILT_CORE, for every Python at once.
    file(STRINGS ${NUV_PREBUILT_CORE}/core-libraries.txt nuv_wheel_libraries)
    list(GET nuv_wheel_libraries 0 nuv_zstd_archive)
    list(GET nuv_wheel_libraries 1 nuv_glibc_math_archive)
    add_library(nuv_glibc_math STATIC IMPORTED)
    set_target_properties(nuv_glibc_math PROPERTIES IMPORTED_LOCATION ${nuv_glibc_math_archive})
    add_library(nuv_zstd STATIC IMPORTED)
    set_target_properties(nuv_zstd PROPERTIES IMPORTED_LOCATION ${nuv_zstd_archive})
    target_include_directories(nuv_zstd SYSTEM INTERFACE ${NUV_WHEEL_DEPS}/zstd)
  else()
    add_library(nuv_zstd STATIC ${NUV_WHEEL_DEPS}/zstd/zstd.c)
    target_include_directories(nuv_zstd SYSTEM PUBLIC ${NUV_WHEEL_DEPS}/zstd)
    # The module's own copy: no symbol of it may be seen by, or clash with, a
    # zstd that another extension loads into the same process.
    target_compile_definitions(nuv_zstd PRIVATE ZSTD_SINGLE_FILE ZSTDLIB_VISIBLE=
                                                ZDICTLIB_VISIBLE= ZSTDERRORLIB_VISIBLE=)
    set_target_properties(nuv_zstd PROPERTIES C_VISIBILITY_PRESET hidden)
    # The libm functions that glibc_math.h sends to the newest version at hand.
    add_library(nuv_glibc_math STATIC ${NUV_WHEEL_DEPS}/toolchain/glibc_math.c)
    set_target_properties(nuv_glibc_math PROPERTIES C_VISIBILITY_PRESET hidden)
  endif()
  target_link_libraries(nuv_glibc_math INTERFACE ${CMAKE_DL_LIBS})
  target_link_libraries(nuv_zstd INTERFACE nuv_glibc_math)
  set(NUV_ZSTD_TARGET nuv_zstd)

  add_library(nuv_fmt INTERFACE)
  target_include_directories(nuv_fmt SYSTEM INTERFACE ${NUV_WHEEL_DEPS}/include)
  target_compile_definitions(nuv_fmt INTERFACE FMT_HEADER_ONLY=1)
  set(NUV_FMT_TARGET nuv_fmt)
  set(PROTOZERO_INCLUDE_DIR ${NUV_WHEEL_DEPS}/include)
else()
  # {fmt} header-only where the module is built, so it needs no libfmt at run
  # time; core-only builds (sanitizer, fuzz) link the compiled library, which
  # spares every translation unit compiling {fmt}'s implementation again.
  find_package(fmt QUIET)
  if(NOT fmt_FOUND)
    list(APPEND nuv_missing "libfmt-dev ({fmt})")
  elseif(NUV_BUILD_PYTHON)
    set(NUV_FMT_TARGET fmt::fmt-header-only)
  else()
    set(NUV_FMT_TARGET fmt::fmt)
  endif()

  find_path(PROTOZERO_INCLUDE_DIR protozero/pbf_reader.hpp)
  if(NOT PROTOZERO_INCLUDE_DIR)
    list(APPEND nuv_missing "libprotozero-dev (protozero)")
  endif()

  find_path(NUV_ZSTD_INCLUDE_DIR zstd.h)
  if(NUV_ZSTD_INCLUDE_DIR AND NOT nuv_missing)
    find_library(NUV_ZSTD_LIBRARY zstd)
  endif()
  if(NOT NUV_ZSTD_INCLUDE_DIR OR NOT NUV_ZSTD_LIBRARY)
    list(APPEND nuv_missing "libzstd-dev (zstd)")
  else()
    add_library(nuv_zstd INTERFACE)
    target_include_directories(nuv_zstd SYSTEM INTERFACE ${NUV_ZSTD_INCLUDE_DIR})
    target_link_libraries(nuv_zstd INTERFACE ${NUV_ZSTD_LIBRARY})
    set(NUV_ZSTD_TARGET nuv_zstd)
  endif()
endif()

if(NUV_BUILD_TESTS)
  find_package(GTest QUIET)
  if(NOT GTest_FOUND)
    list(APPEND nuv_missing "libgtest-dev (GoogleTest)")
  endif()
endif()

if(NUV_BUILD_PYTHON)
  find_package(Python 3.11 QUIET COMPONENTS Interpreter Development.Module)
  if(NOT Python_Interpreter_FOUND)
    list(APPEND nuv_missing "python3 (3.11 or newer)")
  elseif(NOT Python_Development.Module_FOUND)
    list(APPEND nuv_missing "python3-dev (the headers of ${Python_EXECUTABLE})")
  endif()
endif()

if(nuv_missing)
  list(JOIN nuv_missing "\n  " nuv_missing_lines)
  set(nuv_packages "")
  foreach(item IN LISTS nuv_missing)
    string(REGEX REPLACE " .*" "" package "${item}")
    string(APPEND nuv_packages " ${package}")
  endforeach()
  message(FATAL_ERROR "nuv cannot be built: missing system packages\n  ${nuv_missing_lines}\n"
                      "On Debian or Ubuntu: apt-get install${nuv_packages}")
endif()
