#!/usr/bin/env bash
# Builds one manylinux_2_28 wheel per CPython this machine has (packaging/pythons.sh)
# into OUT, with zig's clang targeting glibc 2.28 (packaging/wheel-deps.sh). The
# core's objects and zstd are the same for every Python: one tree compiles them
# once, and each version then builds its module sources only and links them.
#
# Usage: build-wheels.sh OUT TOOL_PYTHON   (TOOL_PYTHON has ziglang and auditwheel)
set -euo pipefail
out=$1 tool_python=$2
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
deps=$build/wheel-deps
"$root/packaging/wheel-deps.sh" "$deps" "$tool_python"

rm -rf "$out" && mkdir -p "$out/raw"
core=$build/wheel-core
tools=$(dirname "$tool_python")
echo "building the core for every Python ($(date +%T))"
CC=$deps/toolchain/cc CXX=$deps/toolchain/c++ "$tools/cmake" -S "$root" -B "$core" -G Ninja \
  -DCMAKE_MAKE_PROGRAM="$tools/ninja" -DCMAKE_BUILD_TYPE=Release -DNUV_BUILD_PYTHON=OFF \
  -DNUV_WHEEL_DEPS="$deps" >/dev/null
"$tools/cmake" --build "$core" -j "${JOBS:-$(nproc)}" --target nuv_core nuv_zstd nuv_glibc_math
"$root/packaging/pythons.sh" | while read -r version python; do
  # A build environment per version, kept between runs: the build needs NumPy's
  # headers (2.x, which also serve NumPy 1.26 at run time) and the build backend.
  env=$build/wheel-env/$version
  if [ ! -f "$env/.ready" ]; then
    rm -rf "$env" && "$python" -m venv "$env"
    "$env/bin/python" -m pip install -q --upgrade pip
    "$env/bin/python" -m pip install -q "scikit-build-core>=0.11" cmake ninja "numpy>=2"
    touch "$env/.ready"
  fi
  echo "building the wheel for Python $version ($(date +%T))"
  CC=$deps/toolchain/cc CXX=$deps/toolchain/c++ CMAKE_BUILD_PARALLEL_LEVEL=${JOBS:-$(nproc)} \
    "$env/bin/python" -m pip wheel -q --no-build-isolation --no-deps -w "$out/raw" "$root" \
    -Cbuild-dir="$build/wheel-tree/$version" -Ccmake.define.NUV_WHEEL_DEPS="$deps" \
    -Ccmake.define.NUV_PREBUILT_CORE="$core"
done

# zig's runtime defines libm functions of its own: any left in a module would
# give other bits than glibc's (packaging/glibc_math.h pins them). The build
# tree keeps the module's symbols, which the wheel's stripped copy has not.
libm=$(nm -D --defined-only /lib/x86_64-linux-gnu/libm.so.6 | awk '{print $3}' | sed 's/@.*//' | sort -u)
for module in "$build"/wheel-tree/*/nuv.*.so; do
  shadowed=$(comm -12 <(echo "$libm") <(nm "$module" | awk '$2 ~ /^[tTwW]$/ {print $3}' | sort -u))
  if [ -n "$shadowed" ]; then
    echo "$module defines libm functions of its own:" $shadowed "(pin them in packaging/glibc_math.h)" >&2
    exit 1
  fi
done
for wheel in "$out"/raw/*.whl; do
  PATH=$(dirname "$tool_python"):$PATH "$tool_python" -m auditwheel repair \
    --plat manylinux_2_28_x86_64 -w "$out" "$wheel"
done
rm -rf "$out/raw"
echo "done ($(date +%T))"
ls -l "$out"/*.whl
