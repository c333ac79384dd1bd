#!/usr/bin/env bash
# shellcheck disable=SC2154 # token_host, api_key, secret_key: from the build's sonavel-run.env
# The Debian package on a booted Debian 12 system: a system container with
# systemd as PID 1 (systemd-nspawn --boot) gets the package from this build
# with apt, and the service, the installed tool and the maintainer scripts
# are checked as a machine's owner would meet them.
#
#   boot_test.sh BUILD_DIR
#
# The container's root is made once with debootstrap and kept in
# ${SONAVEL_BOOT_CACHE:-/var/cache/sonavel-boot}/bookworm (the packages it
# was made with in bookworm.tools, apt's downloads in archives/); each run
# boots a throwaway overlay of it, so a run never changes the root. Delete
# the folder to start over.
#
# Boots: the first with the host's network, only to fetch the package's
# dependencies; the others with --private-network (the container's own
# loopback, so port 8741 of the host is never touched):
#   install with apt -> active, listening, HTTPS with the published CA only,
#   the installed tool speaks under Xvfb into a recorded null sink -> reboot
#   -> active and listening before any login -> remove stops it -> purge
#   leaves only the account -> reinstall works.
#
# Runs only when SONAVEL_BOOT_CHECK=1 (scripts/boot-check sets it): a cold
# run takes minutes and fetches packages, so the ordinary suite skips it.
# Exit 0 passed, 1 failed, 77 skipped (not asked for, not root, or no
# systemd-nspawn or debootstrap).
# Functions here run through check (checks.sh) or the trap, which the
# linter does not follow.
# shellcheck disable=SC2317
set -euo pipefail
# shellcheck source=tests/packaging/checks.sh
. "$(dirname "$0")/checks.sh"
build=${1:?usage: boot_test.sh BUILD_DIR}
build=$(cd "$build" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
cache=${SONAVEL_BOOT_CACHE:-/var/cache/sonavel-boot}
suite=bookworm
name=sonavel-boot-$$
# What the checks run inside the container (the package brings the rest).
tools=systemd,systemd-sysv,dbus,ca-certificates,curl,iproute2,procps,xvfb,xdotool,xclip,x11-utils,pulseaudio,pulseaudio-utils,sox

# SONAVEL_BOOT_REQUIRED=1 (scripts/boot-check): what would skip fails.
skip() {
  if [ "${SONAVEL_BOOT_REQUIRED:-0}" = 1 ]; then
    echo "FAIL: cannot run here: $*"
    exit 1
  fi
  echo "SKIP: $*"
  exit 77
}
[ "${SONAVEL_BOOT_CHECK:-0}" = 1 ] || skip "set SONAVEL_BOOT_CHECK=1 (or run scripts/boot-check)"
[ "$(id -u)" -eq 0 ] || skip "booting a system container needs root"
for tool in debootstrap systemd-nspawn nsenter script cpack flock mount; do
  command -v "$tool" >/dev/null || skip "$tool is missing (scripts/install-deps)"
done
if [ ! -d /sys/fs/cgroup/unified ] || [ ! -d /sys/fs/cgroup/systemd ]; then
  skip "this check prepares the container's cgroups on a hybrid hierarchy (cgroup2 under /sys/fs/cgroup/unified)"
fi

started=$(date +%s)
work=$(mktemp -d "${TMPDIR:-/tmp}/sonavel-boot.XXXXXX")
root="$work/root"
cgroups=("/sys/fs/cgroup/unified/$name" "/sys/fs/cgroup/systemd/$name")
nspawn_pid=""
pid1=""

# Removes a cgroup folder and the ones systemd made below it, deepest first.
remove_cgroup() {
  [ -d "$1" ] || return 0
  find "$1" -depth -type d -exec rmdir {} + 2>/dev/null || true
}

cleanup() {
  local status=$?
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    kill -TERM "$nspawn_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.2; done
  fi
  # Whatever is left of the container (its init, its services, Xvfb, the
  # sound server) goes with its cgroup.
  if [ -e "${cgroups[0]}/cgroup.kill" ]; then echo 1 > "${cgroups[0]}/cgroup.kill" 2>/dev/null || true; fi
  if [ -n "$nspawn_pid" ]; then wait "$nspawn_pid" 2>/dev/null || true; fi
  for _ in $(seq 50); do
    [ -z "$(find "${cgroups[@]}" -name cgroup.procs -exec cat {} + 2>/dev/null)" ] && break
    sleep 0.1
  done
  for cgroup in "${cgroups[@]}"; do remove_cgroup "$cgroup"; done
  if mountpoint -q "$root" 2>/dev/null; then umount "$root" || umount -l "$root" || true; fi
  if mountpoint -q "$work" 2>/dev/null; then umount "$work" || umount -l "$work" || true; fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
# The run's files (the overlay's upper layer: the package and what apt adds,
# some 300 MB) live in memory: deleting them from this disk took half a minute.
mount -t tmpfs -o size=4g,mode=0700 sonavel-boot "$work"

not() { ! "$@"; }
quiet() { "$@" >/dev/null 2>&1; }
elapsed() { echo "$(($(date +%s) - started)) s"; }

# shellcheck source=/dev/null
. "$build/sonavel-run.env"
port=${token_host##*:}

# 1. The root, made once. The mirror is the one this machine's apt names.
# shellcheck disable=SC2016 # apt's own placeholders
archives_format='$(REPO_URI) $(RELEASE)'
mirror() {
  local uri
  uri=$(apt-get indextargets --format "$archives_format" 2>/dev/null |
    awk -v suite="$suite" '$2 == suite { print $1; exit }')
  echo "${uri:-http://deb.debian.org/debian/}"
}
make_root() {
  local new="$cache/$suite.new" uri
  uri=$(mirror)
  echo "== making the $suite root with debootstrap from $uri (once; kept in $cache)"
  rm -rf "$new"
  if ! debootstrap --variant=minbase --include="$tools" "$suite" "$new" "$uri" >"$work/debootstrap.log" 2>&1; then
    tail -n 30 "$work/debootstrap.log"
    [ ! -f "$new/debootstrap/debootstrap.log" ] || tail -n 30 "$new/debootstrap/debootstrap.log"
    echo "FAIL: debootstrap"
    exit 1
  fi
  # apt inside names the same archive (with the updates and security
  # suites, when this machine's apt has them).
  apt-get indextargets --format "$archives_format" 2>/dev/null |
    awk -v suite="$suite" '$2 ~ ("^" suite "(-updates|-security)?$") { print "deb " $1 " " $2 " main" }' |
    sort -u > "$new/etc/apt/sources.list"
  [ -s "$new/etc/apt/sources.list" ] || echo "deb $uri $suite main" > "$new/etc/apt/sources.list"
  chroot "$new" passwd -d root >/dev/null
  echo "$suite-test" > "$new/etc/hostname"
  rm -rf "$new/var/cache/apt/archives/"*.deb
  rm -rf "${cache:?}/$suite"
  mv "$new" "$cache/$suite"
  echo "$tools" > "$cache/$suite.tools"
}
mkdir -p "$cache/archives/partial"
exec 9>"$cache/lock"
flock 9
# A root made for another list of tools is made again.
if [ ! -d "$cache/$suite" ] || [ "$(cat "$cache/$suite.tools" 2>/dev/null)" != "$tools" ]; then
  make_root
fi
echo "root: $cache/$suite ($(du -sh "$cache/$suite" 2>/dev/null | cut -f1), $(elapsed))"
# Runs share the cache from here on; none of them writes it.
flock -s 9

# 2. The package, from this build, into the build folder.
echo "== the package (cpack)"
rm -rf "$build/packaging-boot"
(cd "$work" && cpack --config "$build/CPackConfig.cmake" -G DEB -B "$build/packaging-boot" \
  >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; echo "FAIL: cpack"; exit 1; }
deb=$(ls "$build"/packaging-boot/sonavel_*.deb)
echo "package: $(basename "$deb") ($(elapsed))"

# A throwaway copy: an overlay whose lower layer is the cache.
mkdir -p "$root" "$work/upper" "$work/overlay-work"
if ! mount -t overlay overlay \
  -o "lowerdir=$cache/$suite,upperdir=$work/upper,workdir=$work/overlay-work" "$root" 2>/dev/null; then
  echo "note: no overlay mount here; copying the root"
  cp -a "$cache/$suite/." "$root/"
fi
# The first boot shares the host's network: the archive's hosts resolve as
# they do here.
sed -n 's|^deb [a-z]*://\([^/:]*\).*|\1|p' "$root/etc/apt/sources.list" | sort -u |
  while read -r host; do getent hosts "$host" >> "$root/etc/hosts" || true; done
cp "$deb" "$root/root/sonavel.deb"
cp "$here/boot/speak.sh" "$root/root/speak.sh"
chmod 0755 "$root/root/speak.sh"

# 3. Boots.
for cgroup in "${cgroups[@]}"; do mkdir -p "$cgroup"; done
boot_count=0
# boot [systemd-nspawn options...]: boots the container and waits until its
# systemd says the system is up.
boot() {
  boot_count=$((boot_count + 1))
  local console="$work/console.$boot_count.log" options="${*:-with the network}"
  # A shell of its own in the fresh cgroups runs nspawn, which keeps them as
  # the container's (--keep-unit; there is no machined to ask for a scope).
  # nspawn wants a terminal: script gives it one.
  local command
  command=$(printf '%q ' exec env SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 systemd-nspawn --register=no \
    --keep-unit --quiet -D "$root" -M "$name" --boot --console=read-only \
    --bind="$cache/archives:/var/cache/apt/archives" "$@")
  bash -c 'for cgroup in "${@:2}"; do echo $$ > "$cgroup/cgroup.procs"; done
           exec script -qfec "$1" /dev/null' boot "$command" "${cgroups[@]}" </dev/null >"$console" 2>&1 &
  nspawn_pid=$!
  pid1=""
  for _ in $(seq 300); do
    # The container's init: the process whose PID in its own namespace is 1.
    pid1=$(find "${cgroups[0]}" -name cgroup.procs -exec cat {} + 2>/dev/null |
      while read -r pid; do
        if grep -qP '^NSpid:\t\d+\t1$' "/proc/$pid/status" 2>/dev/null; then echo "$pid"; break; fi
      done)
    [ -z "$pid1" ] || break
    kill -0 "$nspawn_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$pid1" ]; then
    cat "$console"
    echo "FAIL: boot $boot_count did not start"
    exit 1
  fi
  # Until its manager answers, systemctl says "offline"; then --wait waits
  # for the boot to end.
  local state=""
  for _ in $(seq 600); do
    state=$(inside timeout 180 systemctl is-system-running --wait 2>/dev/null || true)
    case "$state" in running | degraded | maintenance | stopping) break ;; esac
    kill -0 "$nspawn_pid" 2>/dev/null || break
    sleep 0.2
  done
  echo "boot $boot_count ($options): the system is $state ($(elapsed))"
  if [ "$state" != running ]; then
    inside systemctl --failed --no-legend --plain || true
    [ "$state" = degraded ] || { cat "$console"; echo "FAIL: boot $boot_count"; exit 1; }
  fi
}
# inside COMMAND...: runs COMMAND in the container, in all its namespaces,
# with a plain environment (none of the host's certificate variables). In
# the background, so that a signal to this script ends the run at once (the
# container's end ends COMMAND: it is in the container's PID namespace).
inside() {
  nsenter -t "$pid1" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    TERM=dumb DEBIAN_FRONTEND=noninteractive "$@" &
  wait "$!"
}
# halt poweroff|reboot: ends the current boot and waits for nspawn to return.
halt() {
  inside systemctl "$1" || true
  local waited=0
  while kill -0 "$nspawn_pid" 2>/dev/null && [ $waited -lt 600 ]; do sleep 0.1; waited=$((waited + 1)); done
  if kill -0 "$nspawn_pid" 2>/dev/null; then
    fail "the container did not $1 within 60 s"
    exit 1
  fi
  wait "$nspawn_pid" 2>/dev/null || true
  nspawn_pid=""
  pid1=""
}

# Boot 1, with the host's network: apt fetches what the package needs.
boot
if ! inside apt-get update -qq > "$work/apt-update.log" 2>&1 ||
   ! inside apt-get install -y -qq --download-only /root/sonavel.deb > "$work/apt-fetch.log" 2>&1; then
  cat "$work/apt-update.log" "$work/apt-fetch.log"
  echo "FAIL: apt could not fetch the package's dependencies"
  exit 1
fi
echo "ok: apt fetched the dependencies ($(elapsed))"
halt poweroff

# waits up to 30 s for COMMAND to succeed
wait_for() {
  for _ in $(seq 150); do "$@" >/dev/null 2>&1 && return 0; sleep 0.2; done
  return 1
}
listening() {  # the service's process holds 127.0.0.1:PORT
  inside ss -Hltnp "sport = :$port" | grep -F "127.0.0.1:$port" | grep -q sonavel-speech
}
active() { [ "$(inside systemctl is-active sonavel-speech.service)" = active ]; }
# The token and a speech answer over HTTPS, trusting the published CA and
# nothing else (an empty --capath; the container's curl gets no
# CURL_CA_BUNDLE or SSL_CERT_FILE).
https_works() {
  local tls=(curl -sf --cacert /etc/sonavel/local-ca.pem --capath /nonexistent --noproxy '*')
  local base="https://127.0.0.1:$port" token
  token=$(inside "${tls[@]}" \
    "$base/oauth/2.0/token?grant_type=client_credentials&client_id=$api_key&client_secret=$secret_key" |
    sed -n 's/.*"access_token":"\([^"]*\)".*/\1/p')
  [ -n "$token" ] || { echo "no token"; return 1; }
  inside "${tls[@]}" -o /root/answer.mp3 -G --data-urlencode "tex=你好，世界" -d "tok=$token" \
    -d cuid=bootcheck1 -d ctp=1 -d lan=zh -d vol=5 -d per=4 "$base/text2audio" || return 1
  # An MP3 answer: an ID3 tag or a frame sync at its start, and some length.
  local head size
  head=$(inside od -An -tx1 -N3 /root/answer.mp3 | tr -d ' \n')
  size=$(inside stat -c %s /root/answer.mp3)
  [ "$head" = 494433 ] || [ "${head:0:3}" = fff ] || { echo "not MP3: $head"; return 1; }
  [ "$size" -gt 2000 ] || { echo "MP3 of $size bytes"; return 1; }
}
no_session() { [ -z "$(inside loginctl list-sessions --no-legend 2>/dev/null)" ]; }

# Boot 2, private network: the package with apt, as a user installs it.
boot --private-network
if inside apt-get install -y -qq /root/sonavel.deb > "$work/apt-install.log" 2>&1; then
  echo "ok: apt-get install ./sonavel.deb ($(elapsed))"
else
  cat "$work/apt-install.log"
  echo "FAIL: apt-get install"
  exit 1
fi
check "the service is active after install" wait_for active
check "it listens on 127.0.0.1:$port" wait_for listening
check "token and speech over HTTPS, trusting only the published CA" https_works
check "the system's usual CAs do not vouch for it" not inside curl -sf --noproxy '*' \
  --cacert /etc/ssl/certs/ca-certificates.crt -o /dev/null "https://127.0.0.1:$port/oauth/2.0/token"
security=$(inside systemd-analyze security --no-pager sonavel-speech.service 2>&1 |
  sed -n 's/.*Overall exposure level for sonavel-speech.service: \([0-9.]*\) \(.*\)$/\1 \2/p')
echo "systemd-analyze security sonavel-speech.service: ${security:-unknown} (0 best, 10 worst)"
inside systemd-analyze security --no-pager sonavel-speech.service > "$work/security.log" 2>&1 || true

# The installed tool speaks a Chinese text: see boot/speak.sh.
text="今天天气很好"
text_bytes=$(printf %s "$text" | wc -c)
log_since=$(inside date '+%Y-%m-%d %H:%M:%S')
if inside /root/speak.sh "$text" > "$work/speak.log" 2>&1; then
  sed 's/^/  speak: /' "$work/speak.log"
  echo "ok: the installed tool played sound into the null sink"
else
  sed 's/^/  speak: /' "$work/speak.log"
  fail "the installed tool did not speak"
fi
inside journalctl -q -o cat -u sonavel-speech.service --since "$log_since" > "$work/journal.log" || true
check "the service logged the tool's token request" grep -q ' GET /oauth/2.0/token?.* 200 ' "$work/journal.log"
check "and its speech request for the $text_bytes bytes typed" \
  grep -q " GET /text2audio?tex=\[$text_bytes-bytes\]&.* 200 " "$work/journal.log"
if [ "$failures" -gt 0 ]; then sed 's/^/  journal: /' "$work/journal.log"; fi
pulse_files=$(inside find /var/lib/sonavel-speech -path '*pulse*' || true)
check "the service made nothing for a sound server in its state folder${pulse_files:+: $pulse_files}" \
  test -z "$pulse_files"

# Reboot (nspawn returns; the next boot is the same root): up again before
# anyone logs in.
halt reboot
boot --private-network
check "no one has logged in" no_session
check "the service is active after a reboot" wait_for active
check "it listens on 127.0.0.1:$port before any login" wait_for listening
check "HTTPS works after the reboot" https_works

# Remove stops the service; purge leaves nothing but the account.
if inside apt-get remove -y -qq sonavel > "$work/remove.log" 2>&1; then
  echo "ok: apt-get remove"
else
  cat "$work/remove.log"
  fail "apt-get remove"
fi
check "remove stopped the service" not active
check "nothing listens on $port after remove" test -z "$(inside ss -Hltn "sport = :$port")"
if inside apt-get purge -y -qq sonavel > "$work/purge.log" 2>&1; then
  echo "ok: apt-get purge"
else
  cat "$work/purge.log"
  fail "apt-get purge"
fi
check "dpkg knows no sonavel after purge" not quiet inside dpkg -s sonavel
for gone in /var/lib/sonavel-speech /etc/sonavel /usr/bin/sonavel /usr/bin/sonavel-speech-service \
            /usr/lib/systemd/system/sonavel-speech.service /usr/libexec/sonavel \
            /etc/systemd/system/multi-user.target.wants/sonavel-speech.service; do
  check "purge removed $gone" not inside test -e "$gone"
done
check "systemd knows no sonavel unit after purge" \
  test -z "$(inside systemctl list-unit-files --no-legend 'sonavel*')"
leftover=$(inside find / -xdev \( -user _sonavel-speech -o -group _sonavel-speech -o -name '*sonavel*' \) \
  -not -path '/root/*' -not -path '/proc/*' -not -path '/var/log/journal/*' 2>/dev/null || true)
check "purge left no file of the service's account or named sonavel${leftover:+: $leftover}" test -z "$leftover"
check "the account stays (Debian keeps system accounts)" quiet inside getent passwd _sonavel-speech

# Reinstall.
if inside apt-get install -y -qq /root/sonavel.deb > "$work/reinstall.log" 2>&1; then
  echo "ok: apt-get install again"
else
  cat "$work/reinstall.log"
  fail "reinstall"
fi
check "the service is active after the reinstall" wait_for active
check "it listens again" wait_for listening
check "HTTPS works after the reinstall" https_works
halt poweroff

echo "time: $(elapsed) in all"
report
