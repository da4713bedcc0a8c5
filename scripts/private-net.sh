#!/usr/bin/env bash
# Runs a command in a private network namespace with only loopback up: tests that talk to
# simulators on 127.0.0.1 reach nothing of the host's and leave nothing listening on it.
# Namespaces the tests make themselves hang off this one. Needs root.
if [ "${CV_PRIVATE_NET:-}" != 1 ]; then
  CV_PRIVATE_NET=1 exec unshare --net -- "$0" "$@"
fi
ip link set lo up || exit 1
exec "$@"
