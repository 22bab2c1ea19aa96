#!/usr/bin/env bash
# Browser trust from scripts/dev-tls-identity.sh: a fresh HOME gets Chromium's NSS database made and
# trusting the authority; a Firefox profile is covered; every run re-checks, so trust removed by
# hand comes back; a new identity replaces the old authority rather than sitting beside it.
set -euo pipefail
script="$1/scripts/dev-tls-identity.sh"
command -v certutil >/dev/null || { echo "SKIPPED: certutil is missing"; exit 77; }
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
export HOME="$home"
unset XDG_CONFIG_HOME MIRELOK_CONFIG MIRELOK_TLS_DIR
nssdb="$home/.pki/nssdb"
firefox="$home/.mozilla/firefox/abcd.default-release"
name="Mirelok local authority ($(id -un)@$(hostname))"
fail() { echo "FAILED: $*"; exit 1; }
expect_trusted() {  # output, databases...
  local out="$1"; shift
  [[ "$out" != *"NOT trusted"* ]] || fail "$out"
  for db in "$@"; do
    [[ "$out" == *"trusted in $db"* ]] || fail "no 'trusted in $db' in: $out"
    certutil -d "sql:$db" -L | grep -q "^$name *C,," || fail "$db does not trust the authority"
  done
}
authority_count() { certutil -d "sql:$1" -L | grep -c "^$name " || true; }

out="$(bash "$script")"
expect_trusted "$out" "$nssdb"

mkdir -p "$firefox" && certutil -N -d "sql:$firefox" --empty-password
certutil -d "sql:$nssdb" -M -n "$name" -t ",,"
out="$(bash "$script")"
[[ "$out" == *"is complete and valid"* ]] || fail "the identity was remade: $out"
expect_trusted "$out" "$nssdb" "$firefox"

old="$(certutil -d "sql:$nssdb" -L -n "$name" -a | openssl x509 -noout -fingerprint -sha256)"
out="$(MIRELOK_FORCE_NEW_IDENTITY=1 bash "$script")"
expect_trusted "$out" "$nssdb" "$firefox"
for db in "$nssdb" "$firefox"; do
  [[ "$(authority_count "$db")" == 1 ]] || fail "$db holds $(authority_count "$db") authorities of that name"
  new="$(certutil -d "sql:$db" -L -n "$name" -a | openssl x509 -noout -fingerprint -sha256)"
  [[ "$new" != "$old" && "$new" == "$(openssl x509 -in "$home/.config/mirelok/tls/ca.crt" -noout -fingerprint -sha256)" ]] ||
    fail "$db does not hold the new authority"
done

# Without certutil: a clear line, never a silent success.
mkdir "$home/bin" && for t in bash openssl python3 id hostname mktemp sed awk od head shred rm install mkdir chmod cat dirname date; do
  p="$(command -v "$t" 2>/dev/null)" && ln -s "$p" "$home/bin/$t"; done
out="$(PATH="$home/bin" bash "$script")"
[[ "$out" == *"NOT trusted: certutil is missing"* ]] || fail "no NOT trusted line without certutil: $out"
echo "trust test passed"
