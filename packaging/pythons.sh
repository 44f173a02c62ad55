#!/usr/bin/env bash
# Prints one line "VERSION INTERPRETER" for each CPython the wheels are built
# for that this machine has; names on stderr the versions it lacks. An
# interpreter is looked for as python3.X on the PATH, then among pyenv's
# installed versions (whose shims on the PATH only run the selected one).
set -uo pipefail
versions=${NUV_PYTHONS:-3.11 3.12 3.13}
for v in $versions; do
  found=""
  for candidate in "$(command -v "python$v" 2>/dev/null)" \
                   $(ls -d "${PYENV_ROOT:-$HOME/.pyenv}"/versions/"$v".*/bin/"python$v" 2>/dev/null | sort -V -r); do
    if [ -n "$candidate" ] && "$candidate" -c 'import sys' >/dev/null 2>&1; then
      found=$candidate
      break
    fi
  done
  if [ -n "$found" ]; then
    echo "$v $found"
  else
    echo "no Python $v on this machine: its wheel is skipped" >&2
  fi
done
