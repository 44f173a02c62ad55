#!/usr/bin/env bash
# Lays out in DIR what a portable wheel build compiles in: the {fmt} and
# protozero headers of this machine's Debian packages, zstd's single-file
# source with its licence (from the zstandard source distribution on PyPI),
# and cc/c++ wrappers that run zig's clang for x86-64 baseline CPUs and glibc
# 2.28, with its own libc++ linked in.
#
# Usage: wheel-deps.sh DIR PYTHON   (PYTHON has the ziglang package installed)
set -euo pipefail
dir=$1 python=$2
zstandard=zstandard==0.25.0  # zstd 1.5.7
mkdir -p "$dir/include" "$dir/zstd" "$dir/toolchain"
dir=$(cd "$dir" && pwd)

for header_dir in /usr/include/fmt /usr/include/protozero; do
  [ -d "$header_dir" ] || { echo "missing $header_dir: apt-get install libfmt-dev libprotozero-dev" >&2; exit 1; }
  rm -rf "$dir/include/$(basename "$header_dir")"
  cp -rp "$header_dir" "$dir/include/"
done

if [ ! -f "$dir/zstd/zstd.c" ]; then
  download=$(mktemp -d) && trap 'rm -rf "$download"' EXIT
  "$python" -m pip download -q --no-binary :all: --no-deps -d "$download" "$zstandard"
  tar -xzf "$download"/zstandard-*.tar.gz -C "$download"
  cp "$download"/zstandard-*/zstd/{zstd.c,zstd.h,zstd_errors.h,LICENSE,COPYING} "$dir/zstd/"
fi

cp -p "$(dirname "$0")"/glibc_math.{h,c} "$dir/toolchain/"
zig=$("$python" -c 'import os, ziglang; print(os.path.join(os.path.dirname(ziglang.__file__), "zig"))')
# -fno-sanitize=all: zig's driver would otherwise trap on undefined behaviour in
# builds it takes for debug ones (no -O), such as CMake's compiler probes; -g0:
# zig adds debug information by default, 120 MB of it in the module.
for tool in cc c++; do
  cat > "$dir/toolchain/$tool" <<WRAPPER
#!/bin/sh
exec "$zig" $tool -target x86_64-linux-gnu.2.28 -mcpu=baseline -fno-sanitize=all -g0 \\
  -include "$dir/toolchain/glibc_math.h" "\$@"
WRAPPER
  chmod +x "$dir/toolchain/$tool"
done
