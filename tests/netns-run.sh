#!/usr/bin/env bash
# Runs a command in a private network namespace with only loopback up, so a test
# can bind fixed ports (554) and gather ICE candidates without touching any
# other network, and in a private mount namespace, so a test may mount a small
# file system of its own (a full /userdata). Needs root (CI runs as root) or
# unprivileged user namespaces.
set -e
if [ "${CAMERA_IN_NETNS:-}" = 1 ]; then exec "$@"; fi
if [ "$(id -u)" -eq 0 ]; then
  exec unshare -n -m -- env CAMERA_IN_NETNS=1 bash -c 'ip link set lo up && exec "$@"' netns "$@"
fi
exec unshare -rnm -- env CAMERA_IN_NETNS=1 bash -c 'ip link set lo up && exec "$@"' netns "$@"
