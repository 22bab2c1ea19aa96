#!/usr/bin/env bash
# Builds the agent if needed, makes a development TLS identity for this machine, and starts the
# agent on port 22501 (or the first argument), ready for a page at wss://localhost:22501/services.
#
# The agent runs in its own working folder ($MIRELOK_WORKDIR, else $XDG_DATA_HOME/mirelok/agent):
# its log websocket-mirelok.log, its versioninfo.json and downloaded launch files live there.
# Stop it with Ctrl-C (or SIGTERM); on a desktop, its tray item "Fechar" ends it too.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${MIRELOK_BUILD_DIR:-$root/build}"

if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S "$root" -B "$build" -G Ninja
fi
cmake --build "$build" --target programs

"$root/scripts/dev-tls-identity.sh"

config_home="${XDG_CONFIG_HOME:-$HOME/.config}"
tls_dir="${MIRELOK_TLS_DIR:-$config_home/mirelok/tls}"
workdir="${MIRELOK_WORKDIR:-${XDG_DATA_HOME:-$HOME/.local/share}/mirelok/agent}"
mkdir -p "$workdir"
[[ -f "$workdir/versioninfo.json" ]] || cp "$root/src/agent/versioninfo.json" "$workdir/versioninfo.json"

cat <<MSG

The agent's certificate is issued by a local authority that can vouch for localhost and
127.0.0.1 only:
  $tls_dir/ca.crt
If your browser does not trust it yet:
  Chromium/Chrome: Settings > Privacy and security > Security > Manage certificates >
                   Authorities > Import, choose the file, tick "Trust this certificate for
                   identifying websites"  (or: certutil -d sql:\$HOME/.pki/nssdb -A -t C,, -n mirelok -i FILE)
  Firefox:         Settings > Privacy & Security > Certificates > View Certificates >
                   Authorities > Import
Working folder and log: $workdir
Pages connect to:       wss://localhost:${1:-22501}/services

MSG

cd "$workdir"
exec "$build/bin/mirelok" "$@"
