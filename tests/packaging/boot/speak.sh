#!/usr/bin/env bash
# Inside the booted test system, as root: the installed sonavel under Xvfb
# with a PulseAudio null sink whose monitor is recorded. Types TEXT into the
# tool's field, clicks its button as a person would (xdotool), and waits
# until the recording holds sound. Everything it starts it stops.
#
#   speak.sh TEXT
# Exit 0 when the recording is loud enough within 30 s, 1 otherwise.
set -euo pipefail
text=${1:?usage: speak.sh TEXT}

dir=$(mktemp -d /run/sonavel-speak.XXXXXX)
chmod 0700 "$dir"
mkdir -m 0700 "$dir/runtime" "$dir/cache" "$dir/home" "$dir/pulse" "$dir/pulse-state"
pids=()
# shellcheck disable=SC2317 # run by the trap
cleanup() {
  local status=$? pid
  # Newest first: the tool, the recorder, the sound server, the X server.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid=${pids[i]}
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$dir"
  exit "$status"
}
trap cleanup EXIT

# One private environment for the sound server and its clients.
export XDG_RUNTIME_DIR="$dir/runtime" XDG_CACHE_HOME="$dir/cache" HOME="$dir/home"
export PULSE_RUNTIME_PATH="$dir/pulse" PULSE_STATE_PATH="$dir/pulse-state"
export PULSE_COOKIE="$dir/pulse/cookie" PULSE_SERVER="unix:$dir/native"
export DISPLAY=:7 QT_QPA_PLATFORM=xcb
unset CURL_CA_BUNDLE SSL_CERT_FILE SSL_CERT_DIR

waited() {  # waited DESCRIPTION COMMAND...: up to 15 s for COMMAND to succeed
  local what=$1
  shift
  for _ in $(seq 150); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  echo "gave up waiting for $what"
  return 1
}

Xvfb :7 -screen 0 1024x768x24 -nolisten tcp -noreset >"$dir/xvfb.log" 2>&1 &
pids+=($!)
waited "the X server" xdpyinfo || { cat "$dir/xvfb.log"; exit 1; }

# norewinds=1: without it the start of the tool's playback is lost in the
# recording.
pulseaudio --daemonize=no --exit-idle-time=-1 -n --disallow-exit --disable-shm=yes \
  -L "module-native-protocol-unix auth-anonymous=1 socket=$dir/native" \
  -L "module-null-sink sink_name=recorded norewinds=1" -L module-always-sink \
  >"$dir/pulse.log" 2>&1 &
pids+=($!)
waited "the sound server" pactl info || { cat "$dir/pulse.log"; exit 1; }
pactl set-default-sink recorded

# Raw samples, so that the recording can be judged while it grows.
rate=22050
parec --device=recorded.monitor --latency-msec=20 --format=s16le --rate=$rate --channels=1 \
  >"$dir/recording.raw" 2>"$dir/parec.log" &
pids+=($!)

sonavel >"$dir/tool.log" 2>&1 &
tool=$!
pids+=("$tool")
window=$(timeout 30 xdotool search --sync --onlyvisible --pid "$tool" 2>/dev/null | head -n 1 || true)
if [ -z "$window" ]; then
  echo "the tool showed no window"
  cat "$dir/tool.log"
  exit 1
fi
echo "window $window: $(xdotool getwindowname "$window")"

# No window manager: a click into the field gives the window the focus.
# The field is at (16, 40) 312x32 and the button at (80, 88) 152x32. Keys
# can go astray on a busy machine: the field is read back through the
# clipboard, and typed again more slowly when it differs.
typed=""
for delay in 100 200 400; do
  xdotool mousemove --window "$window" 170 56 click 1
  sleep 0.2
  xdotool key --clearmodifiers ctrl+a
  xdotool type --delay "$delay" "$text"
  sleep 0.3
  xdotool key --clearmodifiers ctrl+a
  xdotool key --clearmodifiers ctrl+c
  sleep 0.2
  typed=$(timeout 5 xclip -o -selection clipboard 2>/dev/null || true)
  [ "$typed" != "$text" ] || break
  echo "the field held \"$typed\"; typing it again"
done
if [ "$typed" != "$text" ]; then
  echo "the field never held the text"
  exit 1
fi
xdotool mousemove --window "$window" 156 104 click 1
echo "typed $text and clicked the button"

peak() {  # the recording's highest sample so far, 0 to 1
  sox -t raw -e signed-integer -b 16 -r $rate -c 1 "$dir/recording.raw" -n stat 2>&1 |
    awk '/^Maximum amplitude/ { print $3 }'
}
loud() { awk -v p="$(peak)" 'BEGIN { exit !(p > 0.05) }'; }
for _ in $(seq 60); do
  if loud; then
    sleep 2  # the rest of the clip, for the figures below
    seconds=$(awk -v b="$(stat -c %s "$dir/recording.raw")" -v r=$rate 'BEGIN { printf "%.1f", b / 2 / r }')
    echo "recording: peak $(peak) in $seconds s"
    [ ! -s "$dir/tool.log" ] || { echo "the tool's log:"; sed 's/^/  /' "$dir/tool.log"; }
    exit 0
  fi
  sleep 0.5
done
echo "the recording stayed silent (peak $(peak)); the tool's log:"
cat "$dir/tool.log"
exit 1
