#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Ferrowave needs,
# then configures and builds. Idempotent; run as root on Debian 12.
set -euo pipefail

PACKAGES=(
  build-essential g++ clang cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libpcap-dev libcurl4-openssl-dev libicu-dev zlib1g-dev
  qt6-base-dev libxcb1-dev libnl-genl-3-dev libsecret-1-dev ieee-data
  libsystemd-dev
  gnome-keyring dbus-daemon dbus-bin openssh-client
  tshark chromium iputils-ping iproute2 unzip python3 curl procps
  locales
  openssl
  zip
  nginx-light
  wrk
  desktop-file-utils
  lintian
  xvfb xauth
  trayer xdotool
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  # tshark asks whether non-root users may capture; the default answer is fine.
  echo "wireshark-common wireshark-common/install-setuid boolean false" | $SUDO debconf-set-selections
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

if [ "${1:-}" = "--packages-only" ]; then exit 0; fi

here="$(cd "$(dirname "$0")/.." && pwd)"
build="${FERROWAVE_BUILD_DIR:-$here/build}"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${FERROWAVE_BUILD_TYPE:-RelWithDebInfo}"
cmake --build "$build" -j"$(nproc)"
