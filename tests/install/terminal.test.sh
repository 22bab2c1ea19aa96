#!/usr/bin/env bash
# A hand-started agent says on its terminal where pages reach it and where its log is; started
# without a terminal (a service), it prints nothing there. Either way the log is the same.
#   terminal.test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build="$1"
source="$2"
command -v script >/dev/null || { echo "SKIP: script (bsdutils) is missing"; exit 77; }

home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/work"
cp "$source/src/agent/versioninfo.json" "$home/work/"
port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
settings="$home/.config/mirelok/settings.json"
mkdir -p "$(dirname "$settings")"
printf '{"agent": {"tray": false}}\n' >"$settings"

run_agent() {  # run_agent OUTPUT_FILE WITH_TERMINAL
  local command="cd '$home/work' && exec env HOME='$home' XDG_CONFIG_HOME='$home/.config' MIRELOK_CONFIG='$settings' DISPLAY= '$build/bin/mirelok' $port"
  if [[ "$2" == yes ]]; then
    timeout -s INT 6 script -qefc "$command" /dev/null >"$1" 2>&1 || true
  else
    timeout -s INT 6 bash -c "$command" >"$1" 2>&1 </dev/null || true
  fi
}

run_agent "$home/with-terminal.txt" yes
grep -q "pages connect to wss://localhost:$port/services" "$home/with-terminal.txt" ||
  { echo "FAIL: no address on the terminal:"; cat "$home/with-terminal.txt"; exit 1; }
grep -q "log: $home/work/websocket-mirelok.log" "$home/with-terminal.txt" ||
  { echo "FAIL: no log path on the terminal:"; cat "$home/with-terminal.txt"; exit 1; }

run_agent "$home/without-terminal.txt" no
if grep -q "pages connect to" "$home/without-terminal.txt"; then
  echo "FAIL: the announcement went to a standard error that is no terminal"; exit 1
fi
# The log holds the usual lines only, once per start.
[[ "$(grep -c 'listening on: localhost:' "$home/work/websocket-mirelok.log")" == 2 ]] ||
  { echo "FAIL: log:"; cat "$home/work/websocket-mirelok.log"; exit 1; }
if grep -q "pages connect to" "$home/work/websocket-mirelok.log"; then echo "FAIL: announcement in the log"; exit 1; fi
echo "PASS"
