#!/usr/bin/env bash
# Runs a command in a private network namespace with only loopback up: tests that talk to
# simulators on 127.0.0.1 reach nothing of the host's and leave nothing listening on it.
# Namespaces the tests make themselves hang off this one. Its own process and mount
# namespaces tie all of it to this run, also when the run is killed: every process it
# started dies with it, and the named network namespaces, kept on a /run/netns that only
# it sees, go with them, as do the temporary files, kept on a TMPDIR that only it sees.
# Needs root.
if [ "${CV_PRIVATE_NET:-}" != 1 ]; then
  CV_PRIVATE_NET=1 exec unshare --net --pid --kill-child --mount-proc -- "$0" "$@"
fi
mkdir -p /run/netns && mount -t tmpfs -o mode=0755 cvnetns /run/netns || exit 1
mkdir -p /run/cvtmp && mount -t tmpfs -o mode=1777 cvtmp /run/cvtmp || exit 1
export TMPDIR=/run/cvtmp
ip link set lo up || exit 1
# Not exec: this shell is the namespace's first process, which reaps the orphans.
"$@"
