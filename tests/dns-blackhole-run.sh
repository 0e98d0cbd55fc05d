#!/usr/bin/env bash
# Runs a command with DNS that never answers: in a mount namespace of its own,
# /etc/resolv.conf names one server, on loopback, that takes every query and
# never replies, so each lookup lasts until the resolver gives up. Use it
# inside tests/netns-run.sh, whose private loopback the silent server binds.
set -e
if [ "${CAMERA_DNS_SILENT:-}" != 1 ]; then
  exec unshare -m -- env CAMERA_DNS_SILENT=1 "$0" "$@"
fi
mount --make-rprivate /
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
echo "nameserver 127.0.0.1" > "$dir/resolv.conf"
mount --bind "$dir/resolv.conf" /etc/resolv.conf
/usr/bin/python3 -c '
import socket, time
server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
server.bind(("127.0.0.1", 53))
print("ready", flush=True)
while True:
    time.sleep(3600)
' > "$dir/ready" &
server=$!
for _ in $(seq 100); do
  grep -q ready "$dir/ready" 2>/dev/null && break
  sleep 0.05
done
grep -q ready "$dir/ready" || { echo "the silent name server did not start" >&2; exit 1; }
set +e
"$@"
status=$?
kill "$server"
exit $status
