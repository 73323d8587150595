#!/usr/bin/env bash
# scripts/check-layers on small planted trees: each wrong include fails the
# check and is named with its file and line; includes the layers allow pass.
set -uo pipefail
check="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failed=0

# plant FILE INCLUDE EXPECT: a tree holding only FILE, whose third line
# includes INCLUDE; EXPECT is "pass" or "fail".
plant() {
  local file="$1" include="$2" expect="$3"
  local tree="$work/tree"
  rm -rf "$tree"
  mkdir -p "$tree/$(dirname "$file")"
  printf '// planted\n#include <string>\n#include "%s"\n' "$include" >"$tree/$file"
  local output status
  output="$(bash "$check" "$tree" 2>&1)"
  status=$?
  if [ "$expect" = fail ]; then
    if [ "$status" -eq 0 ] || ! grep -qF "$file:3: includes \"$include\"" <<<"$output"; then
      echo "FAIL: $file including $include should fail naming $file:3; got status $status: $output"
      failed=1
    fi
  elif [ "$status" -ne 0 ]; then
    echo "FAIL: $file including $include should pass; got status $status: $output"
    failed=1
  fi
}

plant engine/patch_cycle.cc shell/interface_handler.h fail
plant torrent/torrent_thread.h shell/interface_handler.h fail
plant options/operator_settings.cc engine/work_paths.h fail
plant platform/work_paths_posix.cc options/operator_settings.h fail
plant modules/console-ui/ui_texts.cc shell/status_words.h fail
plant modules/desktop-ui/window_texts.cc engine/patch_cycle.h fail
plant modules/archive/extractor.cc modules/console-ui/screen.h fail
plant include/launcher/status.h platform/text_encoding.h fail
plant tools/fileserver/main.cc support/web_seed_server.h fail
plant bench/torrent/torrent_bench.cc shell/interface_handler.h fail
plant engine/patch_cycle.cc torrent/torrent_thread.h pass
plant shell/entry.cc engine/logic_thread.h pass
plant modules/console-ui/ui_texts.cc launcher/status.h pass
plant modules/desktop-ui/desktop_ui.cc modules/ui-auto/auto_settings.h pass
plant tests/shell/entry_process_test.cc shell/entry.h pass
plant modules/archive/extractor.cc extractor.h pass

# Operating-system headers: refused in every folder above platform/ and in
# the modules (in either include form, Windows names in any letter case),
# allowed in platform/ itself and in the console UI's terminal seam.
plant_system() {
  local file="$1" include="$2" expect="$3"
  local tree="$work/tree"
  rm -rf "$tree"
  mkdir -p "$tree/$(dirname "$file")"
  printf '// planted\n#include <string>\n#include %s\n' "$include" >"$tree/$file"
  local output status name
  name="${include:1:${#include}-2}"
  output="$(bash "$check" "$tree" 2>&1)"
  status=$?
  if [ "$expect" = fail ]; then
    if [ "$status" -eq 0 ] || ! grep -qF "$file:3: includes <$name>, an operating-system header" <<<"$output"; then
      echo "FAIL: $file including $include should fail naming $file:3; got status $status: $output"
      failed=1
    fi
  elif [ "$status" -ne 0 ]; then
    echo "FAIL: $file including $include should pass; got status $status: $output"
    failed=1
  fi
}

plant_system shell/game_start.cc '<unistd.h>' fail
plant_system report/crash_handler.cc '<sys/wait.h>' fail
plant_system options/player_settings.cc '"fcntl.h"' fail
plant_system token/launch_cipher.cc '<arpa/inet.h>' fail
plant_system shell/entry.cc '<Windows.h>' fail
plant_system report/crash_text.cc '<dbghelp.h>' fail
plant_system engine/http_fetch.cc '<sys/socket.h>' fail
plant_system torrent/torrent_thread.cc '<unistd.h>' fail
plant_system modules/archive/disk_writer.cc '<fcntl.h>' fail
plant_system modules/ui-auto/event_recorder.cc '<WINDOWS.H>' fail
plant_system modules/console-ui/console_ui.cc '<termios.h>' fail
plant_system modules/console-ui/terminal_posix.cc '<termios.h>' pass
plant_system modules/console-ui/terminal_windows.cc '<windows.h>' pass
plant_system platform/file_bytes_posix.cc '<unistd.h>' pass
plant_system platform/file_bytes_windows.cc '<windows.h>' pass
plant_system report/report_log.cc '<cstdio>' pass
plant_system shell/entry.cc '<system_error>' pass

# And the project itself follows its layers.
if ! output="$(bash "$check" 2>&1)"; then
  echo "FAIL: the project's own includes: $output"
  failed=1
fi
exit "$failed"
