#!/usr/bin/env bash
# Installs every Debian 12 package that building, running and testing the project needs.
# Idempotent: packages already present are left as they are.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git
  # agent: HTTPS/WebSocket server, TLS and crypto, JSON, download client
  libboost1.81-dev libssl-dev openssl nlohmann-json3-dev libcurl4-openssl-dev ca-certificates
  # tray and password dialog (optional at run time; the agent runs without a display)
  libgtk-3-dev libayatana-appindicator3-dev
  # certutil: the development TLS authority goes into the browsers' certificate stores
  libnss3-tools
  # conversion stand-in
  libjpeg62-turbo-dev
  # PKCS#11: headers, the real software token, inspection; openssl's pkcs11 engine for the A3 benchmark
  libp11-kit-dev softhsm2 opensc libengine-pkcs11-openssl
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev python3 python3-websockets
  # the password box under a virtual X server: Xvfb, keys typed with xdotool, screenshots with import
  xvfb xdotool imagemagick libx11-dev
  # the packages and their checks (cpack's dpkg-shlibdeps comes with dpkg-dev), the user unit and
  # the autostart entry; trayer: a small XEmbed tray host for the tray test
  dpkg-dev lintian systemd desktop-file-utils trayer
  # dpkg-query for the verification stand-in, procps for tests
  dpkg procps iproute2
  # scripts/fuzz.sh: clang with libFuzzer and the sanitizer runtimes (19: Debian 12's default clang
  # 14 cannot compile libstdc++ 12's std::expected)
  clang-19 libclang-rt-19-dev
  # the browser test: Debian's Chromium driven by puppeteer-core on Node.js
  chromium nodejs
)
# Debian's npm, unless the Node.js installed brings its own (NodeSource's does, and conflicts with it).
command -v npm >/dev/null || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} > 0)); then
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# puppeteer-core for the browser test, from its committed lock file into the build tree (npm's
# cache there too); nothing happens while the lock file is unchanged. A failure here only
# leaves that one test failing with the reason.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/tests/browser/run.sh" "$root" "${MIRELOK_BUILD_DIR:-$root/build}" --install-only ||
  echo "install-deps: puppeteer-core for the browser test is not installed (see above)"
