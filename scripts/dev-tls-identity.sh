#!/usr/bin/env bash
# Makes the agent's TLS identity for this machine and this user, and records it in the settings.
#
#   - a local certificate authority, name-constrained to localhost and 127.0.0.1, whose private
#     key is destroyed as soon as it has signed: it can vouch for the agent and for nothing else;
#   - the server certificate (RSA 2048, SHA-256, names 127.0.0.1, localhost and IP 127.0.0.1, not
#     a CA) and its key in traditional PEM form, AES-256-CBC encrypted under a random 14-byte
#     passphrase;
#   - the settings file (/tls/certFile, /tls/keyFile, /tls/passphrase), mode 0600;
#   - on every run, the authority trusted in the user's NSS databases (Chromium's ~/.pki/nssdb,
#     made when missing, and every Firefox profile), one "trusted in" or "NOT trusted" line each.
#
# Idempotent: an identity that is complete and valid for 30 more days is kept as it is.
# Environment: MIRELOK_CONFIG (settings file), XDG_CONFIG_HOME, MIRELOK_TLS_DIR (identity folder),
# MIRELOK_FORCE_NEW_IDENTITY=1 (make a new one anyway).
set -euo pipefail
umask 077

config_home="${XDG_CONFIG_HOME:-$HOME/.config}"
settings="${MIRELOK_CONFIG:-$config_home/mirelok/settings.json}"
tls_dir="${MIRELOK_TLS_DIR:-$config_home/mirelok/tls}"
ca_name="Mirelok local authority ($(id -un)@$(hostname))"
python=/usr/bin/python3

settings_value() {  # settings_value /json/pointer
  [[ -f "$settings" ]] || return 0
  "$python" - "$settings" "$1" <<'PY'
import json, sys
try:
    doc = json.load(open(sys.argv[1]))
except Exception:
    sys.exit(0)
for part in sys.argv[2].strip("/").split("/"):
    doc = doc.get(part) if isinstance(doc, dict) else None
print(doc if isinstance(doc, str) else "")
PY
}

identity_complete() {
  [[ -f "$tls_dir/server.crt" && -f "$tls_dir/server.key" && -f "$tls_dir/ca.crt" ]] || return 1
  [[ "$(settings_value /tls/certFile)" == "$tls_dir/server.crt" ]] || return 1
  [[ "$(settings_value /tls/keyFile)" == "$tls_dir/server.key" ]] || return 1
  [[ "$(settings_value /tls/passphrase)" =~ ^[0-9a-fA-F]{28}$ ]] || return 1
  openssl x509 -in "$tls_dir/server.crt" -noout -checkend $((30 * 24 * 3600)) >/dev/null
}

# 14 random bytes without 0x00, 0x0a and 0x0d: the openssl command reads the passphrase as one
# line of text, so those three bytes could not travel through it.
random_passphrase_hex() {
  local hex=""
  while ((${#hex} < 28)); do
    for byte in $(head -c 64 /dev/urandom | od -An -v -tx1); do
      case "$byte" in 00 | 0a | 0d) continue ;; esac
      ((${#hex} < 28)) && hex+="$byte"
    done
  done
  printf '%s' "$hex"
}

make_identity() {
  local work
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' RETURN

  cat >"$work/ca.cnf" <<CNF
[req]
distinguished_name = dn
prompt = no
x509_extensions = ca_ext
[dn]
CN = $ca_name
[ca_ext]
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
nameConstraints = critical, permitted;DNS:localhost, permitted;DNS:127.0.0.1, permitted;IP:127.0.0.1/255.255.255.255
CNF
  cat >"$work/server.cnf" <<CNF
[server_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:127.0.0.1, DNS:localhost, IP:127.0.0.1
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
CNF
  openssl req -x509 -newkey rsa:2048 -sha256 -nodes -days 3650 -config "$work/ca.cnf" \
    -keyout "$work/ca.key" -out "$work/ca.crt" 2>/dev/null
  openssl req -new -newkey rsa:2048 -sha256 -nodes -subj "/CN=localhost" \
    -keyout "$work/server-plain.key" -out "$work/server.csr" 2>/dev/null
  openssl x509 -req -in "$work/server.csr" -CA "$work/ca.crt" -CAkey "$work/ca.key" -CAcreateserial \
    -sha256 -days 397 -extfile "$work/server.cnf" -extensions server_ext -out "$work/server.crt" 2>/dev/null
  # The authority has signed its one certificate: its key goes now.
  shred -u "$work/ca.key" 2>/dev/null || rm -f "$work/ca.key"

  local pass_hex
  pass_hex="$(random_passphrase_hex)"
  printf "$(printf '%s' "$pass_hex" | sed 's/../\\x&/g')" >"$work/pass.bin"
  openssl rsa -in "$work/server-plain.key" -traditional -aes256 -passout "file:$work/pass.bin" \
    -out "$work/server.key" 2>/dev/null
  shred -u "$work/server-plain.key" "$work/pass.bin" 2>/dev/null || rm -f "$work/server-plain.key" "$work/pass.bin"

  mkdir -p "$tls_dir"
  chmod 700 "$tls_dir"
  install -m 600 "$work/server.key" "$tls_dir/server.key"
  install -m 644 "$work/server.crt" "$tls_dir/server.crt"
  install -m 644 "$work/ca.crt" "$tls_dir/ca.crt"
  write_settings "$pass_hex"
}

# Puts the identity into the settings, keeping every other member; adds the agent's other
# settings where they are missing. Written to a temporary file and renamed, mode 0600.
write_settings() {
  mkdir -p "$(dirname "$settings")"
  MIRELOK_PASS="$1" "$python" - "$settings" "$tls_dir" <<'PY'
import json, os, sys, tempfile
path, tls_dir = sys.argv[1], sys.argv[2]
doc = {}
if os.path.exists(path):
    with open(path) as f:
        doc = json.load(f)
tls = doc.setdefault("tls", {})
tls["certFile"] = os.path.join(tls_dir, "server.crt")
tls["keyFile"] = os.path.join(tls_dir, "server.key")
tls["passphrase"] = os.environ["MIRELOK_PASS"]
agent = doc.setdefault("agent", {})
agent.setdefault("allowedOrigins", ["localhost:*", "127.0.0.1:*"])
agent.setdefault("trustedDownloadHosts", [])
fd, tmp = tempfile.mkstemp(dir=os.path.dirname(path) or ".", prefix=".settings.")
with os.fdopen(fd, "w") as f:
    json.dump(doc, f, indent=2)
    f.write("\n")
os.chmod(tmp, 0o600)
os.replace(tmp, path)
PY
}

# The authority's SHA-256 fingerprint as certutil's PEM or a file shows it, "" when unreadable.
fingerprint() { openssl x509 -noout -fingerprint -sha256 2>/dev/null | sed 's/.*=//'; }

# certutil's trust flags of the authority in one database ("C,," and the like), "" when absent.
trust_flags() {
  certutil -d "sql:$1" -L 2>/dev/null | awk -v name="$ca_name" '
    { line = $0; sub(/[ \t]+$/, "", line); flags = line; sub(/.*[ \t]/, "", flags); sub(/[ \t]+[^ \t]+$/, "", line) }
    line == name { print flags; exit }'
}

# Whether one database trusts this authority (the same certificate, C in the TLS field).
trusted_in() {
  [[ "$(trust_flags "$1")" == *C*,*,* ]] || return 1
  [[ "$(certutil -d "sql:$1" -L -n "$ca_name" -a 2>/dev/null | fingerprint)" == "$(fingerprint <"$tls_dir/ca.crt")" ]]
}

# Checked on every run: Chromium's ~/.pki/nssdb (made when missing, with an empty password as
# browsers make it) and every Firefox profile trust the authority; an older authority of the same
# name (an earlier identity) is replaced. One line per database: "trusted in ..." or "NOT trusted: ...".
trust_in_nss() {
  if ! command -v certutil >/dev/null; then
    echo "NOT trusted: certutil is missing; install libnss3-tools (bash scripts/install-deps.sh) and run $0 again"
    return 0
  fi
  local nssdb="$HOME/.pki/nssdb"
  if [[ ! -f "$nssdb/cert9.db" ]]; then
    mkdir -p -m 700 "$nssdb"
    certutil -N -d "sql:$nssdb" --empty-password >/dev/null 2>&1 ||
      echo "NOT trusted: cannot create $nssdb; make it with: certutil -N -d sql:$nssdb --empty-password"
  fi
  local dbs=()
  [[ -f "$nssdb/cert9.db" ]] && dbs+=("$nssdb")
  for profile in "$HOME"/.mozilla/firefox/*/ "$HOME"/snap/firefox/common/.mozilla/firefox/*/; do
    [[ -f "$profile/cert9.db" ]] && dbs+=("${profile%/}")
  done
  local db error
  for db in "${dbs[@]}"; do
    if ! trusted_in "$db"; then
      while certutil -d "sql:$db" -D -n "$ca_name" >/dev/null 2>&1; do :; done
      error="$(certutil -d "sql:$db" -A -t "C,," -n "$ca_name" -i "$tls_dir/ca.crt" 2>&1)" || true
    fi
    if trusted_in "$db"; then
      echo "trusted in $db"
    else
      echo "NOT trusted: $db${error:+ ($error)}; run: certutil -d sql:$db -A -t C,, -n '$ca_name' -i $tls_dir/ca.crt"
    fi
    error=""
  done
}

if [[ "${MIRELOK_FORCE_NEW_IDENTITY:-0}" == 1 ]] || ! identity_complete; then
  make_identity
  echo "new TLS identity in $tls_dir, settings in $settings"
else
  echo "TLS identity in $tls_dir is complete and valid"
fi
trust_in_nss
