#!/usr/bin/env bash
# Makes the pictures of the player controls in this folder from real runs:
# a loopback file server with one published version (patchpub), a fresh
# installation, and the launcher in automatic mode with a download limit
# (so that the download takes a while) and a pause (LAUNCHER_UI_PAUSE).
#   - the console UI runs in a tmux window; its screen is captured with
#     tmux capture-pane while the time left is shown and while paused, and
#     drawn into a PNG by render_text.cc (Qt, built here with g++);
#   - the desktop UI runs on a virtual display (xvfb-run) and saves its own
#     "time-left" and "paused" moments (LAUNCHER_UI_SCREENSHOTS).
# Everything stays on 127.0.0.1.
#
#   docs/screenshots/capture-controls.sh [build folder, default build]
set -euo pipefail
cd "$(dirname "$0")/../.."
top=$(pwd)
bin=$top/${1:-build}/bin
out=$top/docs/screenshots
for tool in tmux g++ pkg-config xvfb-run; do command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 1; }; done

work=$(mktemp -d /tmp/launcher-shots.XXXXXX)
server_pid=""
session="launcher-shots-$$"
cleanup() {
  tmux kill-session -t "$session" 2>/dev/null || true
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/server" "$work/v1/data"
"$bin/fileserver" --root "$work/server" --port-file "$work/port" 2>"$work/fileserver.log" >/dev/null &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
base=http://127.0.0.1:$(cat "$work/port")
"$bin/patchpub" keygen -o "$work/keys" >/dev/null
printf 'Demo game, version 1\n' >"$work/v1/README.txt"
head -c $((6 * 1024 * 1024)) /dev/urandom >"$work/v1/data/textures.pak"
"$bin/patchpub" release 1 "$work/v1" --server "$work/server" --public-key "$work/keys/public.key" \
  --base-url "$base" --type zip >/dev/null

fresh_install() {  # folder
  mkdir -p "$1/launcher"
  printf '<info code="DEMO"><first value="%s"/><second value="%s"/></info>\n' "$base" "$base" \
    >"$1/launcher/update.cfg"
  printf '[seal]\nprivate_key_file = %s\n[torrent]\ndht_routers =\ndht = 0\nlsd = 0\nupnp = 0\nnatpmp = 0\n' \
    "$work/keys/private.key" >"$1/launcher/operator.cfg"
}
# Waits until the event file has a line matching the pattern.
wait_for() {  # file pattern
  for _ in $(seq 1200); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "never saw $2 in $1" >&2
  return 1
}
g++ -std=c++20 -O1 -fPIC -o "$work/render_text" "$out/render_text.cc" $(pkg-config --cflags --libs Qt6Gui)
render() {  # text file, png
  "$work/render_text" "$1" "$2"
}

# --- console UI ---------------------------------------------------------------
fresh_install "$work/console"
events=$work/console.jsonl
tmux new-session -d -s "$session" -x 96 -y 26 \
  "cd '$work/console' && LD_LIBRARY_PATH='$bin' LAUNCHER_UI_AUTO=1 LAUNCHER_UI_LIMITS=400:0 \
   LAUNCHER_UI_PAUSE=30:8 LAUNCHER_UI_EVENTS='$events' '$bin/launcher' varno; sleep 30"
wait_for "$events" '"op":"setTimeLeft","args":\[[0-9]'
sleep 1.5
tmux capture-pane -p -t "$session" >"$work/console-time-left.txt"
wait_for "$events" '"op":"setPaused","args":\[1\]'
sleep 1.5
tmux capture-pane -p -t "$session" >"$work/console-paused.txt"
wait_for "$events" '"UPDATE_COMPLETE."'
tmux kill-session -t "$session"
render "$work/console-time-left.txt" "$out/console-time-left.png"
render "$work/console-paused.txt" "$out/console-paused.png"
cp "$work/console-time-left.txt" "$out/console-time-left.txt"
cp "$work/console-paused.txt" "$out/console-paused.txt"

# --- desktop UI ---------------------------------------------------------------
fresh_install "$work/desktop"
mkdir -p "$work/shots"
(cd "$work/desktop" && LD_LIBRARY_PATH="$bin/desktop:$bin" LAUNCHER_UI_AUTO=1 LAUNCHER_UI_LIMITS=400:0 \
  LAUNCHER_UI_PAUSE=30:4 LAUNCHER_UI_SCREENSHOTS="$work/shots" LAUNCHER_UI_STATUS_FILE="$work/shots/status.txt" \
  LAUNCHER_UI_TIMEOUT=300 xvfb-run -a "$bin/launcher" varno >/dev/null)
cp "$work/shots/time-left.png" "$out/desktop-time-left.png"
cp "$work/shots/paused.png" "$out/desktop-paused.png"
cat "$work/shots/status.txt"
echo "pictures in $out"
