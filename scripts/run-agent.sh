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

# A development recipient for the encrypted capture ("Plugin.GetFingerPrintTesmar"): an RSA 3072
# certificate and its key (0600) beside the TLS identity, so that a developer can open the tokens
# the agent makes (docs/biometric.md). The setting is written only where none is configured: a
# deployment's recipient, the identification service's certificate, is never replaced.
settings="${MIRELOK_CONFIG:-$config_home/mirelok/settings.json}"
recipient_crt="$tls_dir/biometric-recipient.crt"
recipient_key="$tls_dir/biometric-recipient.key"
if [[ ! -f "$recipient_crt" || ! -f "$recipient_key" ]]; then
  (umask 077 && openssl req -x509 -newkey rsa:3072 -sha256 -nodes -days 3650 \
    -subj "/CN=Mirelok development biometric recipient ($(id -un)@$(hostname))" \
    -keyout "$recipient_key" -out "$recipient_crt" 2>/dev/null)
  chmod 600 "$recipient_key"
  chmod 644 "$recipient_crt"
fi
MIRELOK_RECIPIENT="$(openssl x509 -in "$recipient_crt" -outform DER | base64 -w0)" \
  /usr/bin/python3 - "$settings" <<'PY'
import json, os, sys, tempfile
path = sys.argv[1]
doc = json.load(open(path)) if os.path.exists(path) else {}
biometric = doc.setdefault("biometric", {})
if biometric.get("envelopeRecipientCertificate"):
    if biometric["envelopeRecipientCertificate"] != os.environ["MIRELOK_RECIPIENT"]:
        print("biometric recipient: the settings name another certificate; kept as it is")
    sys.exit(0)
biometric["envelopeRecipientCertificate"] = os.environ["MIRELOK_RECIPIENT"]
os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
fd, tmp = tempfile.mkstemp(dir=os.path.dirname(path) or ".", prefix=".settings.")
with os.fdopen(fd, "w") as f:
    json.dump(doc, f, indent=2)
    f.write("\n")
os.chmod(tmp, 0o600)
os.replace(tmp, path)
print("biometric recipient: development certificate in settings")
PY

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
Encrypted captures open with: $recipient_key
Working folder and log: $workdir
Pages connect to:       wss://localhost:${1:-22501}/services

MSG

cd "$workdir"
exec "$build/bin/mirelok" "$@"
