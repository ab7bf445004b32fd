#!/usr/bin/env bash
# Runs CMD... against the fake organisation:
#   with-fake-org.sh [CMD [ARG...]]      (as root; default CMD is a shell)
# Inside private mount and network namespaces the organisation's names resolve to
# 127.0.0.1 (a hosts file over /etc/hosts), a fresh test CA is trusted (system
# bundle + test CA over /etc/ssl/certs/ca-certificates.crt) and the fake server
# listens on 127.0.0.1:443, 8443 (HTTPS) and 80 (HTTP). CMD gets LUMACAST_E2E_*
# variables (see README.md); its exit status is the script's.
#
# Optional input: LUMACAST_E2E_HOST, LUMACAST_E2E_FOREIGN, LUMACAST_E2E_LOG (log path),
# LUMACAST_E2E_HASH, LUMACAST_E2E_KEEP=1 (keep the work folder),
# LUMACAST_E2E_NETNS=0 (share the machine's network namespace instead of a private one).
set -euo pipefail

self=$(readlink -f "${BASH_SOURCE[0]}")
here=$(dirname "$self")

if [ "$(id -u)" -ne 0 ]; then
  echo "with-fake-org: needs root (mount namespace, port 443)" >&2
  exit 77
fi

if [ "${LUMACAST_E2E_INSIDE:-}" != "$$" ]; then
  # A private network namespace keeps the test on its own loopback: port 443 is
  # free however many runs go on at once, and nothing can leave the machine.
  net=(--net)
  [ "${LUMACAST_E2E_NETNS:-1}" = 0 ] && net=()
  # unshare execs the script, so the inner run keeps this process id.
  LUMACAST_E2E_INSIDE=$$ exec unshare --mount --propagation private "${net[@]}" -- bash "$self" "$@"
fi
unset LUMACAST_E2E_INSIDE

host=${LUMACAST_E2E_HOST:-lumacast-test.example}
foreign=${LUMACAST_E2E_FOREIGN:-foreign.test}
hash=${LUMACAST_E2E_HASH:-e2e-$(openssl rand -hex 16)}
bundle=/etc/ssl/certs/ca-certificates.crt
dir=$(mktemp -d /tmp/lumacast-e2e.XXXXXX)
log=${LUMACAST_E2E_LOG:-$dir/requests.jsonl}
server_pid=
cmd_pid=
mounted=()

# shellcheck disable=SC2317  # reached through the trap
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  if [ -n "$cmd_pid" ] && kill -0 "$cmd_pid" 2>/dev/null; then
    kill -TERM "$cmd_pid" 2>/dev/null || true
    wait "$cmd_pid" 2>/dev/null || true
  fi
  if [ -n "$server_pid" ]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  for target in "${mounted[@]}"; do
    umount "$target" 2>/dev/null || true
  done
  if [ "${LUMACAST_E2E_KEEP:-0}" = 1 ]; then
    echo "with-fake-org: kept $dir" >&2
  else
    rm -rf "$dir"
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

fail() {
  echo "with-fake-org: $*" >&2
  exit 1
}

if [ "${LUMACAST_E2E_NETNS:-1}" != 0 ]; then
  python3 "$here/netns-loopback.py" || fail "could not set up the loopback"
fi

mapfile -t names < <(python3 "$here/server.py" --host "$host" --foreign "$foreign" --print-names)
bash "$here/make-certs.sh" "$dir" "$host" "*.$host" "$foreign" "*.$foreign" ||
  fail "could not make the test certificates"

{
  cat /etc/hosts
  echo
  echo "# fake organisation"
  for name in "${names[@]}"; do
    echo "127.0.0.1 $name"
  done
} >"$dir/hosts"
cat "$bundle" "$dir/ca.crt" >"$dir/ca-certificates.crt"
chmod 644 "$dir/hosts" "$dir/ca-certificates.crt"
chmod 755 "$dir"
mount --bind "$dir/hosts" /etc/hosts || fail "could not mount the hosts file"
mounted+=(/etc/hosts)
mount --bind "$dir/ca-certificates.crt" "$bundle" || fail "could not mount the CA bundle"
mounted+=("$bundle")

# The server says "ready" on its standard output once every port listens; if it
# dies first, the read sees end of file at once.
coproc SERVER {
  exec python3 "$here/server.py" --host "$host" --foreign "$foreign" --hash "$hash" \
    --cert "$dir/server.crt" --key "$dir/server.key" --log "$log" --ready /dev/stdout
}
# shellcheck disable=SC2153  # set by coproc
server_pid=$SERVER_PID
read -r -t 30 -u "${SERVER[0]}" ready || true
[ "${ready:-}" = ready ] || fail "the fake organisation did not start"
curl -fsS --max-time 10 -o /dev/null "https://control.$host/health" ||
  fail "https://control.$host/ does not answer through the system resolver and CA bundle"

python3 "$here/fakeorg.py" access-file "$dir/access.json" --host "$host" --hash "$hash"

export LUMACAST_E2E_HOST=$host
export LUMACAST_E2E_FOREIGN=$foreign
export LUMACAST_E2E_HASH=$hash
export LUMACAST_E2E_LOG=$log
export LUMACAST_E2E_CONTROL=https://control.$host
export LUMACAST_E2E_CA=$dir/ca.crt
export LUMACAST_E2E_DIR=$dir
export LUMACAST_E2E_ACCESS_FILE=$dir/access.json
export LUMACAST_E2E_USER=tester
export LUMACAST_E2E_PASSWORD=let-me-in

[ $# -gt 0 ] || set -- "${SHELL:-bash}"
# In the background so that a signal to this script is handled at once; the
# command keeps this script's standard input.
"$@" <&0 &
cmd_pid=$!
set +e
wait "$cmd_pid"
rc=$?
set -e
cmd_pid=
exit "$rc"
