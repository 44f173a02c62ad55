#!/usr/bin/env bash
# Tests each wheel in WHEEL_DIR as a user gets it: `auditwheel show` must find
# it needs glibc 2.28 at most; then a fresh venv per Python takes the wheel with
# its test extras and, with each NumPy line that Python has wheels for, gives the
# development build's values bit for bit and passes the Python tests, run from a
# copy outside the source tree so that `import nuv` can only find the installed
# module, which may load nothing but glibc's libc, libm and loader. Each wheel
# runs the full suite once: with NumPy 1.26 on the oldest Python, with the newest
# NumPy on the others, so each line gets a full run; the wheel's other line runs
# the tests where NumPy's own behaviour meets the module's (INTERPLAY).
#
# Usage: test-wheels.sh WHEEL_DIR TOOL_PYTHON   (TOOL_PYTHON has auditwheel and the
#                                              development build of nuv)
set -euo pipefail
wheel_dir=$(cd "$1" && pwd) tool_python=$2
root=$(cd "$(dirname "$0")/.." && pwd)
venvs=$root/build/wheel-venvs
tests=$(mktemp -d) && trap 'rm -rf "$tests"' EXIT
cp -r "$root/python/tests" "$tests/tests"
# Promotion against NumPy's scalars and arrays, __array__ and conversion both
# ways, dtype mapping, NumPy's functions called on an Array, and the documented
# differences from NumPy.
INTERPLAY=(test_numpy_interop.py test_dtype_mapping.py test_arithmetic.py test_astype.py
           test_compact.py test_numpy_differences.py test_messages.py)
# The development build (g++) in TOOL_PYTHON's environment sets the values each
# wheel must give, bit for bit.
(cd "$tests" && "$tool_python" "$root/packaging/same_bits.py" write "$tests/reference.npz")

"$root/packaging/pythons.sh" | while read -r version python; do
  tag=cp${version/./}
  wheel=$(ls "$wheel_dir"/nuv_arrays-*-"$tag"-"$tag"-*.whl)
  PATH=$(dirname "$tool_python"):$PATH "$tool_python" -m auditwheel show "$wheel" | tee "$tests/show"
  glibc=$(tr -d '\n' < "$tests/show" | sed -n 's/.*platform tag: *"manylinux_2_\([0-9]*\)_x86_64".*/\1/p')
  if [ -z "$glibc" ] || [ "$glibc" -gt 28 ]; then
    echo "$wheel needs a glibc newer than 2.28"; exit 1
  fi
  numpys=("numpy>=2")
  # NumPy 1.26, the oldest pyproject.toml admits, has wheels up to Python 3.12.
  [ "$version" = 3.13 ] || numpys=("numpy==1.26.*" "${numpys[@]}")
  full="numpy>=2"
  [ -n "${oldest:-}" ] || { oldest=$version; full=${numpys[0]}; }
  # One fresh venv per Python; each NumPy in turn, the oldest first.
  venv=$venvs/$version
  rm -rf "$venv" && "$python" -m venv "$venv"
  for numpy in "${numpys[@]}"; do
    selected=(tests) what="the full suite"
    [ "$numpy" = "$full" ] || { selected=("${INTERPLAY[@]/#/tests/}"); what="NumPy's interplay"; }
    "$venv/bin/python" -m pip install -q "$wheel[test]" "$numpy"
    echo "Python $version, $("$venv/bin/python" -c 'import numpy; print("NumPy", numpy.__version__)'): $what"
    (cd "$tests" &&
     module=$("$venv/bin/python" -c 'import nuv; print(nuv.__file__)') &&
     case "$module" in "$venv"/*) ;; *) echo "nuv came from $module"; exit 1;; esac &&
     if ldd "$module" | grep '=> /' | grep -v '/lib\(c\|m\|pthread\|dl\)\.so\.[0-9]* ('; then
       echo "the module loads a library beyond glibc"; exit 1; fi &&
     "$venv/bin/python" "$root/packaging/same_bits.py" check "$tests/reference.npz" &&
     "$venv/bin/python" -m pytest -q -p no:cacheprovider -n "${JOBS:-$(nproc)}" "${selected[@]}")
  done
done
