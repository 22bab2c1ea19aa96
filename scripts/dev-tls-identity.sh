#!/usr/bin/env bash
# Makes the agent's TLS identity for this machine and this user, and records it in the settings;
# the same code the agent runs at its start (mirelok-setup, src/provision):
#
#   - a local certificate authority, name-constrained to localhost and 127.0.0.1, whose private
#     key is gone as soon as it has signed: it can vouch for the agent and for nothing else;
#   - the server certificate (RSA 2048, SHA-256, names 127.0.0.1, localhost and IP 127.0.0.1, not
#     a CA) and its key in traditional PEM form, AES-256-CBC encrypted under a random 14-byte
#     passphrase;
#   - the settings file (/tls/certFile, /tls/keyFile, /tls/passphrase), mode 0600;
#   - on every run, the authority trusted in the user's NSS databases (Chromium's ~/.pki/nssdb,
#     made when missing, and every Firefox profile), one "trusted in" or "NOT trusted" line each.
#
# Idempotent: an identity that is complete and valid for 30 more days is kept as it is; one that the
# settings name in another folder (a managed machine's own) is left alone.
# Environment: MIRELOK_CONFIG (settings file), XDG_CONFIG_HOME, MIRELOK_TLS_DIR (identity folder),
# MIRELOK_FORCE_NEW_IDENTITY=1 (make a new one anyway), MIRELOK_BUILD_DIR (default: build).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${MIRELOK_BUILD_DIR:-$root/build}"
# The identity folder where this script has always put it, whichever settings file is used.
export MIRELOK_TLS_DIR="${MIRELOK_TLS_DIR:-${XDG_CONFIG_HOME:-$HOME/.config}/mirelok/tls}"

setup="$build/bin/mirelok-setup"
if [[ ! -x "$setup" ]]; then
  if command -v mirelok-setup >/dev/null; then
    setup="$(command -v mirelok-setup)"  # an installed package
  else
    [[ -f "$build/build.ninja" ]] || cmake -S "$root" -B "$build" -G Ninja >&2
    cmake --build "$build" --target mirelok-setup >&2
  fi
fi
exec "$setup"
