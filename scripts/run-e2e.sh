#!/usr/bin/env bash
# End-to-end tests against build/updater and the simulators in sim/. Their temporary
# files go into one directory that is removed afterwards.
cd "$(dirname "$0")/.."
[ "${CV_PRIVATE_NET:-}" = 1 ] || exec scripts/private-net.sh scripts/run-e2e.sh "$@"
base=$(mktemp -d)
trap 'rm -rf "$base"' EXIT
/usr/bin/python3 -m pytest tests/e2e -q -p no:cacheprovider --basetemp="$base/pytest" "$@"
