#!/usr/bin/env bash
# The Debian package as a machine would get it: built with cpack from this
# build, its files and control data checked, its systemd unit verified, then
# installed with dpkg into a throwaway root (maintainer scripts run with
# DPKG_ROOT, as dpkg --force-script-chrootless runs them), where the
# service's account, keys and published CA are checked, the installed keys
# serve TLS that only the published CA vouches for, and a purge removes it
# all again. systemd is not started: the unit is only verified. The checkers a
# distribution's reviewer runs pass too: lintian (-I --pedantic, with the
# package's own overrides only), desktop-file-validate and appstreamcli.
#
#   package_test.sh BUILD_DIR SERVICE_PROGRAM INSTALLED_TRUST_PROBE
# Exit 0 passed, 1 failed, 77 skipped (not root: dpkg cannot make root-owned files).
# Functions here run through check (checks.sh) or the trap, which the
# linter does not follow.
# shellcheck disable=SC2317
set -euo pipefail
# shellcheck source=tests/packaging/checks.sh
. "$(dirname "$0")/checks.sh"
build=${1:?usage: package_test.sh BUILD_DIR SERVICE_PROGRAM}
service_program=${2:?usage: package_test.sh BUILD_DIR SERVICE_PROGRAM INSTALLED_TRUST_PROBE}
probe=${3:?usage: package_test.sh BUILD_DIR SERVICE_PROGRAM INSTALLED_TRUST_PROBE}

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: installing into a throwaway root needs root (file owners)"
  exit 77
fi
need_tools cpack dpkg dpkg-deb systemd-analyze openssl curl useradd lintian desktop-file-validate \
  appstreamcli

work=$(mktemp -d "${TMPDIR:-/tmp}/sonavel-package.XXXXXX")
service_pid=""
cleanup() {
  if [ -n "$service_pid" ]; then kill "$service_pid" 2>/dev/null || true; wait "$service_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
# The set-up works in the state folder as the service's account, which must
# reach it inside the throwaway root.
chmod 0755 "$work"


# shellcheck source=/dev/null
. "$build/sonavel-run.env"
# What it must name (bash names the one that is missing).
: "${cert_dir:?}" "${token_host:?}" "${api_key:?}" "${secret_key:?}"

# 1. The package.
(cd "$work" && cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log"; fail "cpack"; exit 1; }
deb=$(ls "$work"/out/sonavel_*.deb)
echo "package: $(basename "$deb") ($(stat -c %s "$deb") bytes)"

# 2. Its files: all root's, no key, none of this build's certificates.
dpkg-deb -c "$deb" > "$work/contents"
check "every file belongs to root/root" \
  bash -c "! awk '\$2 != \"root/root\"' '$work/contents' | grep -q ."
check "modes are 0755 for folders and programs, 0644 for the rest" bash -c "! awk '
  { mode = \$1; name = \$6 }
  mode ~ /^d/ && mode != \"drwxr-xr-x\" { print; next }
  mode ~ /^-/ && mode != \"-rwxr-xr-x\" && mode != \"-rw-r--r--\" { print }' '$work/contents' | grep ."
for want in ./usr/bin/sonavel ./usr/bin/sonavel-speech-service \
            ./usr/lib/systemd/system/sonavel-speech.service \
            ./usr/libexec/sonavel/sonavel-speech-setup ./usr/libexec/sonavel/sonavel-make-certs \
            ./usr/share/applications/sonavel.desktop ./usr/share/doc/sonavel/security.md \
            ./usr/share/doc/sonavel/copyright ./usr/share/doc/sonavel/changelog.gz \
            ./usr/share/man/man1/sonavel.1.gz ./usr/share/man/man8/sonavel-speech-service.8.gz \
            ./usr/share/metainfo/sonavel.metainfo.xml ./usr/share/lintian/overrides/sonavel; do
  check "the package holds $want" grep -q " $want\$" "$work/contents"
done
check "the package holds no .key, .pem or certs folder" \
  bash -c "! grep -E '\\.(key|pem|crt)\$|/certs/' '$work/contents'"
mkdir "$work/files"
dpkg-deb -x "$deb" "$work/files"
check "no file holds a private key" bash -c "! grep -rl 'PRIVATE KEY-----' '$work/files'"
build_ca_line=$(sed -n 2p "$cert_dir/ca.pem")
check "no file holds this build's CA" bash -c "! grep -rlF '$build_ca_line' '$work/files'"
check "the installed tool reads the machine's CA under /etc" \
  grep -qF /etc/sonavel/local-ca.pem "$work/files/usr/bin/sonavel"
# (A sanitizer build names its generated sources, so the check is for files read.)
check "the installed tool names no file of the build folder's certificates" \
  bash -c "! grep -qF -e '$cert_dir' -e 'certs/ca.pem' '$work/files/usr/bin/sonavel'"

# The checkers. lintian: every tag at -I --pedantic is a finding, apart from
# what the package's overrides name (each with its reason in the file).
# A build without Debian's hardening flags (a sanitizer build: the
# sanitizers bring their own checks) is not held to them (SONAVEL_HARDENING,
# which the build passes as SONAVEL_PACKAGE_HARDENED).
hardened=${SONAVEL_PACKAGE_HARDENED:-1}
lintian_args=(-I --pedantic)
if [ "$hardened" != 1 ]; then
  echo "note: a build without the hardening flags: lintian's hardening tags and the ELF checks are left out"
  unhardened="hardening-no-bindnow,hardening-no-fortify-functions,hardening-no-relro,hardening-no-pie"
  lintian_args+=(--suppress-tags "$unhardened")
fi
lintian "${lintian_args[@]}" "$deb" > "$work/lintian.log" 2> "$work/lintian.err" || true
if grep -q . "$work/lintian.log"; then
  cat "$work/lintian.log"
  fail "lintian -I --pedantic reports tags"
elif grep -v "running with root privileges is not recommended" "$work/lintian.err" | grep -q .; then
  cat "$work/lintian.err"
  fail "lintian did not run through"
else
  echo "ok: lintian -I --pedantic reports nothing"
fi
check "desktop-file-validate is silent" \
  bash -c "[ -z \"\$(desktop-file-validate '$work/files/usr/share/applications/sonavel.desktop' 2>&1)\" ]"
# appstreamcli over the installed tree (the listing and the desktop file it
# launches). One warning is expected: the component id is the desktop file's
# name, sonavel, not a reverse domain name (the project has no domain of its
# own to name it after). Any other tag fails.
appstreamcli validate-tree --pedantic --no-net "$work/files" > "$work/appstream.log" 2>&1 || true
if grep -E '^[EWIP]: ' "$work/appstream.log" | grep -vq '^W: sonavel:[0-9]*: cid-desktopapp-is-not-rdns sonavel$'; then
  cat "$work/appstream.log"
  fail "appstreamcli validate-tree --pedantic"
elif ! grep -q "cid-desktopapp-is-not-rdns" "$work/appstream.log" && ! grep -q "Validation was successful" "$work/appstream.log"; then
  cat "$work/appstream.log"
  fail "appstreamcli validate-tree gave no verdict"
else
  echo "ok: appstreamcli validate-tree --pedantic (the one expected warning aside)"
fi
for program in sonavel sonavel-speech-service; do
  file="$work/files/usr/bin/$program"
  check "$program has no .comment section" bash -c "! readelf -S '$file' | grep -qF .comment"
  [ "$hardened" = 1 ] || continue
  check "$program is bound now, read-only after relocation" \
    bash -c "readelf -d '$file' | grep -q 'BIND_NOW' && readelf -l '$file' | grep -q GNU_RELRO"
  check "$program is PIE" bash -c "readelf -h '$file' | grep -q 'DYN (Position-Independent'"
  check "$program calls fortified functions" bash -c "readelf --dyn-syms -W '$file' | grep -q '__[a-z_]*_chk@'"
  check "$program has a stack protector" bash -c "readelf --dyn-syms -W '$file' | grep -q '__stack_chk_fail@'"
done

# 3. Control data.
dpkg-deb -f "$deb" Depends > "$work/depends"
dpkg-deb -f "$deb" Recommends > "$work/recommends"
for want in fonts-wqy-microhei espeak-ng-data openssl; do
  check "Depends names $want" grep -qw "$want" "$work/depends"
done
check "Depends names no GStreamer plugins" bash -c "! grep -q gstreamer '$work/depends'"
check "Recommends a sound server" grep -q "pulseaudio | pipewire-pulse" "$work/recommends"
mkdir "$work/control"
dpkg-deb -e "$deb" "$work/control"
for script in postinst prerm postrm; do
  check "$script is an executable shell script" test -x "$work/control/$script"
  check "$script parses" sh -n "$work/control/$script"
done

# 4. The unit: systemd-analyze verify with the package's programs where the
# unit names them (in the unpacked tree), and its sandbox's exposure.
mkdir "$work/unit"
sed -e "s|=+/usr/|=+$work/files/usr/|" -e "s|^ExecStart=/usr/|ExecStart=$work/files/usr/|" \
  "$work/files/usr/lib/systemd/system/sonavel-speech.service" > "$work/unit/sonavel-speech.service"
if systemd-analyze verify --man=no "$work/unit/sonavel-speech.service" > "$work/verify.log" 2>&1 &&
   ! grep -q . "$work/verify.log"; then
  echo "ok: systemd-analyze verify is silent"
else
  cat "$work/verify.log"
  fail "systemd-analyze verify"
fi
exposure=$(systemd-analyze security --offline=true "$work/unit/sonavel-speech.service" 2>&1 |
  sed -n 's/.*Overall exposure level for sonavel-speech.service: \([0-9.]*\).*/\1/p')
echo "exposure level (systemd-analyze security, 0 best, 10 worst): ${exposure:-unknown}"
check "exposure level 2.0 or below" systemd-analyze security --offline=true --threshold=20 \
  "$work/unit/sonavel-speech.service" >/dev/null 2>&1
unit="$work/files/usr/lib/systemd/system/sonavel-speech.service"
for want in "^User=_sonavel-speech$" "^StateDirectory=sonavel-speech$" "^StateDirectoryMode=0700$" \
            "^WantedBy=multi-user.target$" "^Restart=on-failure$" "^NoNewPrivileges=yes$" \
            "^ProtectSystem=strict$" "^ProtectHome=yes$" "^PrivateTmp=yes$" "^CapabilityBoundingSet=$" \
            "^RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX$" "--secret-key-file " \
            "--listen $token_host "; do
  check "the unit says $want" grep -qe "$want" "$unit"
done
check "the unit passes no secret on the command line" bash -c "! grep -qe '--secret-key ' '$unit'"

# 5. Installed with dpkg into a throwaway root.
root="$work/root"
mkdir -p "$root"/var/lib/dpkg/{info,updates,triggers} "$root/etc"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
printf 'root:x:0:0:root:/root:/bin/bash\n' > "$root/etc/passwd"
printf 'root:x:0:\n' > "$root/etc/group"
printf 'root:*:19000:0:99999:7:::\n' > "$root/etc/shadow"
printf 'root:*::\n' > "$root/etc/gshadow"
chmod 0640 "$root/etc/shadow" "$root/etc/gshadow"
cp /etc/login.defs "$root/etc/"
dpkg_root=(dpkg --root="$root" --force-script-chrootless --force-depends)
if ! "${dpkg_root[@]}" -i "$deb" > "$work/dpkg.log" 2>&1; then
  cat "$work/dpkg.log"
  fail "dpkg -i into a throwaway root"
  exit 1
fi
echo "ok: dpkg -i into a throwaway root"
check "dpkg counts the package installed" \
  bash -c "dpkg --root='$root' -s sonavel 2>/dev/null | grep -q '^Status: install ok installed'"

account=$(grep "^_sonavel-speech:" "$root/etc/passwd" || true)
check "postinst made the system account" test -n "$account"
uid=$(echo "$account" | cut -d: -f3)
check "the account is a system account with no shell" \
  bash -c "[ '$uid' -lt 1000 ] && [ '$(echo "$account" | cut -d: -f7)' = /usr/sbin/nologin ]"
state="$root/var/lib/sonavel-speech"
owned() {  # owned PATH MODE UID
  [ "$(stat -c '%a %u' "$1")" = "$2 $3" ]
}
check "the state folder is 0700 and the account's" owned "$state" 700 "$uid"
check "the key is 0600 and the account's" owned "$state/server.key" 600 "$uid"
check "the secret file is 0600 and the account's" owned "$state/secret-key" 600 "$uid"
check "the secret file holds the build's secret" \
  bash -c "[ \"\$(cat '$state/secret-key')\" = '$secret_key' ]"
check "the published CA is 0644 and root's" owned "$root/etc/sonavel/local-ca.pem" 644 0
check "the CA's folder is 0755 and root's" owned "$root/etc/sonavel" 755 0
check "no CA key is left anywhere" bash -c "! find '$root' -name '*ca.key*' | grep -q ."
check "the published CA vouches for the service's certificate" \
  bash -c "openssl verify -CAfile '$root/etc/sonavel/local-ca.pem' '$state/server.pem' >/dev/null"
ca_text=$(openssl x509 -in "$root/etc/sonavel/local-ca.pem" -noout \
  -ext nameConstraints,basicConstraints | tr -d ' \n')
check "the published CA is limited to loopback names" grep -qF \
  "NameConstraints:criticalPermitted:IP:127.0.0.1/255.255.255.255IP:0:0:0:0:0:0:0:1/FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFFDNS:localhost" \
  <<< "$ca_text"
check "the published CA signs no CA below it" grep -qF "BasicConstraints:criticalCA:TRUE,pathlen:0" \
  <<< "$ca_text"

# The set-up run again (each start of the service runs it) keeps the keys;
# with the state folder gone it makes new ones.
before=$(cat "$state/server.key" "$root/etc/sonavel/local-ca.pem" | sha256sum)
DPKG_ROOT="$root" "$root/usr/libexec/sonavel/sonavel-speech-setup"
check "a second set-up keeps the keys" \
  bash -c "[ \"\$(cat '$state/server.key' '$root/etc/sonavel/local-ca.pem' | sha256sum)\" = '$before' ]"
rm -rf "$state"
DPKG_ROOT="$root" "$root/usr/libexec/sonavel/sonavel-speech-setup"
check "without the state folder the set-up makes new keys" \
  bash -c "[ \"\$(cat '$state/server.key' '$root/etc/sonavel/local-ca.pem' | sha256sum)\" != '$before' ]"
check "the new CA vouches for the new certificate" \
  bash -c "openssl verify -CAfile '$root/etc/sonavel/local-ca.pem' '$state/server.pem' >/dev/null"

# 6. The installed keys at work: the service with the unit's arguments (on a
# port the system picks), reached with the published CA only.
read -r -a unit_args < <(sed -n 's/^ExecStart=[^ ]* //p' "$unit")
args=()
for ((i = 0; i < ${#unit_args[@]}; i++)); do
  case "${unit_args[i]}" in
    --listen) args+=(--listen 127.0.0.1:0); i=$((i + 1)) ;;
    /var/lib/*) args+=("$root${unit_args[i]}") ;;
    *) args+=("${unit_args[i]}") ;;
  esac
done
# With the unit's Environment= and the account's home (the state folder), as
# systemd starts it.
unit_env=()
while IFS= read -r line; do unit_env+=("$line"); done < <(sed -n 's/^Environment=//p' "$unit")
env HOME="$state" "${unit_env[@]}" "$service_program" "${args[@]}" --port-file "$work/port" \
  > "$work/service.log" 2>&1 &
service_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(cat "$work/port" 2>/dev/null || true)
if [ -z "$port" ]; then
  cat "$work/service.log"
  fail "the service did not start with the installed keys"
else
  url="https://127.0.0.1:$port/oauth/2.0/token?grant_type=client_credentials&client_id=$api_key&client_secret=$secret_key"
  # --capath to an empty folder: the published CA and nothing else.
  mkdir "$work/empty"
  answer=$(curl -s --cacert "$root/etc/sonavel/local-ca.pem" --capath "$work/empty" "$url" || true)
  check "the published CA reaches the service and the secret is accepted" \
    bash -c "echo '$answer' | grep -q access_token"
  wrong=$(curl -s --cacert "$root/etc/sonavel/local-ca.pem" --capath "$work/empty" \
    "${url%client_secret=*}client_secret=WrongSecretKey000000000000000000" || true)
  check "a wrong secret is refused" bash -c "echo '$wrong' | grep -q invalid_client"
  check "this build's CA is not trusted by it" \
    bash -c "! curl -s -o /dev/null --cacert '$cert_dir/ca.pem' --capath '$work/empty' '$url'"
  token=$(sed -n 's/.*"access_token":"\([^"]*\)".*/\1/p' <<< "$answer")
  type=$(curl -s -o "$work/speech.mp3" -w '%{content_type}' --cacert "$root/etc/sonavel/local-ca.pem" \
    --capath "$work/empty" -G --data-urlencode "tex=你好" -d "tok=$token" -d cuid=package-test \
    -d ctp=1 -d lan=zh "https://127.0.0.1:$port/text2audio" || true)
  check "the service speaks (answer $type, $(stat -c %s "$work/speech.mp3" 2>/dev/null || echo 0) bytes)" \
    bash -c "[ '$type' = audio/mp3 ] && [ -s '$work/speech.mp3' ]"
  # espeak-ng's library brings libpulse in; under the unit's environment it
  # leaves nothing of its own in the account's home.
  check "no sound-server state in the state folder (.config/pulse)" \
    bash -c "[ -z \"\$(find '$state' -name '.config' -o -name 'pulse' -o -name '.pulse*')\" ]"

  # The installed program's trust: /etc/sonavel/local-ca.pem as the package
  # made it, in a private mount namespace whose /etc is an overlay (the
  # machine's /etc is not touched).
  if unshare --mount --propagation private true 2>/dev/null; then
    installed_status() {  # installed_status MODE: the probe's status with the CA file at MODE
      local overlay="$work/overlay.$1"
      mkdir -p "$overlay/upper/sonavel" "$overlay/work"
      cp "$root/etc/sonavel/local-ca.pem" "$overlay/upper/sonavel/local-ca.pem"
      chmod "$1" "$overlay/upper/sonavel/local-ca.pem"
      # shellcheck disable=SC2016  # the inner shell expands its own arguments
      unshare --mount --propagation private sh -c '
        mount -t overlay overlay -o "lowerdir=/etc,upperdir=$1/upper,workdir=$1/work" /etc &&
        exec "$2" "$3"' sh "$overlay" "$probe" "$url"
    }
    got=$(installed_status 644 2>&1 || true)
    check "the installed program trusts the published CA (status $got)" test "$got" = 200
    got=$(installed_status 664 2>&1 || true)
    check "not while others may write it (status $got)" test "$got" = 0
    got=$("$probe" "$url" 2>&1 || true)
    if [ ! -e /etc/sonavel/local-ca.pem ]; then
      check "nor without it (status $got)" test "$got" = 0
    fi
  else
    echo "note: no private mount namespace here; the installed program's trust was not exercised"
  fi
  kill "$service_pid"
  wait "$service_pid" 2>/dev/null || true
  service_pid=""
fi

# 7. Purge: the keys, the secret and the published CA go.
if "${dpkg_root[@]}" --purge sonavel > "$work/purge.log" 2>&1; then
  echo "ok: dpkg --purge"
else
  cat "$work/purge.log"
  fail "dpkg --purge"
fi
check "the state folder is gone" test ! -e "$state"
check "the published CA is gone" test ! -e "$root/etc/sonavel"
check "the programs are gone" test ! -e "$root/usr/bin/sonavel"

report
