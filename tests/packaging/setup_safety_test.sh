#!/usr/bin/env bash
# The set-up that root runs (postinst, and ExecStartPre=+ before each start)
# against a service account that attacks it. In a throwaway root (DPKG_ROOT,
# as package_test.sh installs): the set-up runs once; then the account, as
# the account, removes its secret and keys (as a crashed service that
# restarts would see them) and plants symbolic links at every name that the
# set-up writes in the state folder, pointing at root's files outside it and
# at names where a new file would give root away (ld.so.preload); while the
# set-up runs again, the account swaps every folder that appears in the state
# folder for a link to a folder outside. Afterwards no file outside the
# state folder may have changed (the published CA excepted: it is renewed
# with the keys, and must be root's, 0644, and vouch for the new
# certificate), and the service's files must be in place, the account's.
#
#   setup_safety_test.sh SETUP_PROGRAM MAKE_CERTS
# Exit 0 passed, 1 failed, 77 skipped (not root: the set-up changes users).
# Functions here run through check (checks.sh) or the trap, which the
# linter does not follow.
# shellcheck disable=SC2317
set -euo pipefail
# shellcheck source=tests/packaging/checks.sh
. "$(dirname "$0")/checks.sh"
setup=${1:?usage: setup_safety_test.sh SETUP_PROGRAM MAKE_CERTS}
make_certs=${2:?usage: setup_safety_test.sh SETUP_PROGRAM MAKE_CERTS}

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: the set-up runs as root"
  exit 77
fi
need_tools setpriv useradd openssl sha256sum

work=$(mktemp -d "${TMPDIR:-/tmp}/sonavel-setup-safety.XXXXXX")
racer_pid=""
cleanup() {
  if [ -n "$racer_pid" ]; then kill "$racer_pid" 2>/dev/null || true; wait "$racer_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
# The account must reach its state folder inside the throwaway root.
chmod 0755 "$work"


root="$work/root"
mkdir -p "$root/etc" "$root/usr/libexec/sonavel" "$root/var/lib"
chmod 0755 "$root" "$root/etc" "$root/usr" "$root/usr/libexec" "$root/var" "$root/var/lib"
printf 'root:x:0:0:root:/root:/bin/bash\n' > "$root/etc/passwd"
printf 'root:x:0:\n' > "$root/etc/group"
printf 'root:*:19000:0:99999:7:::\n' > "$root/etc/shadow"
printf 'root:*::\n' > "$root/etc/gshadow"
chmod 0640 "$root/etc/shadow" "$root/etc/gshadow"
cp /etc/login.defs "$root/etc/"
install -m 0755 "$setup" "$root/usr/libexec/sonavel/sonavel-speech-setup"
install -m 0755 "$make_certs" "$root/usr/libexec/sonavel/sonavel-make-certs"
run_setup() { DPKG_ROOT="$root" "$root/usr/libexec/sonavel/sonavel-speech-setup"; }

if ! run_setup > "$work/first.log" 2>&1; then
  cat "$work/first.log"
  echo "FAIL: the first set-up"
  exit 1
fi
state="$root/var/lib/sonavel-speech"
ca_file="$root/etc/sonavel/local-ca.pem"
uid=$(awk -F: '$1 == "_sonavel-speech" { print $3 }' "$root/etc/passwd")
gid=$(awk -F: '$1 == "_sonavel-speech" { print $4 }' "$root/etc/passwd")
as_account() { setpriv --reuid="$uid" --regid="$gid" --clear-groups -- "$@"; }

# Root's files outside the state folder that the links point at.
outside="$work/outside"
mkdir -p "$outside/folder"
printf "root's own\n" > "$outside/victim"
chmod 0644 "$outside/victim"

# The account's attack: its files gone, links at every name the set-up
# writes (also the names of temporary files), each to somewhere of root's.
plant_links() {
  # shellcheck disable=SC2016 # expanded by the account's shell
  as_account bash -c 'set -e
    state=$1 root=$2 outside=$3
    rm -rf "$state/secret-key" "$state/server.key" "$state/server.pem"
    ln -s "$outside/victim" "$state/secret-key"
    ln -sfn "$root/etc/ld.so.preload" "$state/secret-key.new"
    ln -s "$outside/folder" "$state/server.key"
    ln -s "$root/etc/passwd" "$state/server.pem"
    for name in server.key.new server.pem.new ca.pem ca.pem.new certs .keys; do
      ln -sfn "$outside/folder/$name" "$state/$name"
    done' attack "$state" "$root" "$outside"
}

snapshot() {  # every file outside the state folder: kind, mode, owner, size, target, content
  find "$work" \( -path "$state" -o -path "$work/snap.*" -o -path "$work/*.log" -o -path "$ca_file" \) \
    -prune -o -printf '%p %y %m %u:%g %s %l\n' | sort > "$1"
  find "$work" \( -path "$state" -o -path "$work/snap.*" -o -path "$work/*.log" -o -path "$ca_file" \) \
    -prune -o -type f -print0 | sort -z | xargs -0 sha256sum >> "$1"
}
unchanged_outside() {  # unchanged_outside ROUND
  snapshot "$work/snap.after"
  if diff "$work/snap.before" "$work/snap.after" > "$work/changes.log"; then
    echo "ok: $1: no file outside the state folder changed"
  else
    cat "$work/changes.log"
    fail "$1: files outside the state folder changed"
  fi
}
snapshot "$work/snap.before"

# Round 1: the links alone.
plant_links
set +e
run_setup > "$work/links.log" 2>&1
status=$?
set -e
cat "$work/links.log"
check "with links planted the set-up runs to its end (status $status)" test "$status" = 0
unchanged_outside "links"

# Round 2: the links again, and while the set-up runs every folder that
# appears in the state folder is moved aside and a link to a folder of
# root's put at its name (for 20 s at most).
plant_links
# shellcheck disable=SC2016 # expanded by the account's shell
as_account bash -c 'state=$1 outside=$2
  end=$((SECONDS + 20)) n=0
  while [ $SECONDS -lt $end ]; do
    for dir in "$state"/.??* "$state"/*; do
      [ -d "$dir" ] && [ ! -L "$dir" ] || continue
      n=$((n + 1))
      mv "$dir" "$state/swapped.$n" 2>/dev/null && ln -s "$outside/folder" "$dir" 2>/dev/null
    done
  done' racer "$state" "$outside" &
racer_pid=$!
sleep 0.2
set +e
run_setup > "$work/swap.log" 2>&1
status=$?
set -e
kill "$racer_pid" 2>/dev/null || true
wait "$racer_pid" 2>/dev/null || true
racer_pid=""
cat "$work/swap.log"
check "with folders swapped the set-up runs to its end (status $status)" test "$status" = 0
unchanged_outside "folders swapped"

account_file() {  # account_file NAME: a regular file of the account's, 0600
  [ -f "$state/$1" ] && [ ! -L "$state/$1" ] && [ "$(stat -c '%a %u' "$state/$1")" = "600 $uid" ]
}
check "the state folder is 0700 and the account's" \
  test "$(stat -c '%F %a %u' "$state")" = "directory 700 $uid"
for name in secret-key server.key server.pem; do
  check "$name is a file of the account's, 0600" account_file "$name"
done
check "the secret file holds a secret, not root's file" \
  grep -qxE '[A-Za-z0-9]{32}' "$state/secret-key"
check "the published CA is root's, 0644" \
  test "$(stat -c '%F %a %u' "$ca_file")" = "regular file 644 0"
check "the published CA vouches for the new certificate" \
  bash -c "openssl verify -CAfile '$ca_file' '$state/server.pem' >/dev/null"

report
