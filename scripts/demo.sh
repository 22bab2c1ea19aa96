#!/usr/bin/env bash
# Serves the web folder (the client mirelok.js and the demo page) on http://localhost:PORT, the
# origin the development settings allow, and prints the demo page's address.
#   scripts/demo.sh [PORT]          (default 8080; MIRELOK_DEMO_BIND=127.0.0.1 by default)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
port="${1:-8080}"
bind="${MIRELOK_DEMO_BIND:-127.0.0.1}"
host="$bind"
[[ "$bind" == 127.0.0.1 ]] && host=localhost
echo "demo page: http://$host:$port/demo/  (agent: scripts/run-agent.sh; another agent address: ?agent=wss://localhost:PORT/services)"
exec /usr/bin/python3 -m http.server "$port" --bind "$bind" --directory "$root/web"
