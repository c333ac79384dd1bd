# How the package tests check and report, sourced by each of them:
#   . "$(dirname "$0")/checks.sh"
#   need_tools openssl curl            # FAIL and exit 1 when one is missing
#   check "the CA is published" test -f "$root/etc/sonavel/local-ca.pem"
#   fail "something went wrong"        # counted, the test goes on
#   report                             # exit 1 when a check failed, else 0
# shellcheck shell=bash

failures=0

need_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing"; exit 1; }
  done
}

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else fail "$what"; fi
}

report() {
  if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed"
    exit 1
  fi
  echo "all checks passed"
  exit 0
}
