#!/usr/bin/env bash
# configure.sh DIR [cmake options...]: configures the build directory DIR. A new one is made
# for Ninja; an existing one keeps the generator it was made with, since cmake refuses to
# switch (a plain `cmake -S . -B build`, as in the README, makes Makefiles).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1
shift
generator=()
[ -f "$dir/CMakeCache.txt" ] || generator=(-G Ninja)
exec cmake -S . -B "$dir" "${generator[@]}" "$@"
