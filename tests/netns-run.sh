#!/usr/bin/env bash
# Runs a command in a private network namespace with only loopback up, so a test
# can bind fixed ports (554) and gather ICE candidates without touching any
# other network. Needs root (CI runs as root) or unprivileged user namespaces.
set -e
if [ "${CAMERA_IN_NETNS:-}" = 1 ]; then exec "$@"; fi
if [ "$(id -u)" -eq 0 ]; then
  exec unshare -n -- env CAMERA_IN_NETNS=1 bash -c 'ip link set lo up && exec "$@"' netns "$@"
fi
exec unshare -rn -- env CAMERA_IN_NETNS=1 bash -c 'ip link set lo up && exec "$@"' netns "$@"
