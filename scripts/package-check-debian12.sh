#!/usr/bin/env bash
# Run by hand, as root, with access to a Debian mirror: the package as a user of a fresh Debian
# 12 gets it. Builds the package with the /usr prefix in a build tree of its own, makes a new
# root with debootstrap, installs the package there with apt-get (which fetches the
# dependencies the package names), then checks the units, the desktop entries, the installed
# programs on loopback and the removal. The test suite's install test does the same checks
# offline, in a root laid over this machine; this script shows that the dependencies alone are
# enough on a system that has nothing else.
#   scripts/package-check-debian12.sh [--keep]     (DEBIAN_MIRROR overrides the mirror)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
mirror="${DEBIAN_MIRROR:-http://deb.debian.org/debian}"
keep=no
[ "${1:-}" = "--keep" ] && keep=yes
work="$(mktemp -d /tmp/ferrowave-debian12-XXXXXX)"
root="$work/root"
mounted=()

cleanup() {
    for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[$i]}" || true; done
    # Removed only once nothing of the machine is mounted inside the root any more.
    if [ "$keep" = no ] && ! grep -q " $work" /proc/self/mountinfo; then rm -rf "$work"; fi
}
trap cleanup EXIT
step() { printf '\n== %s\n' "$*"; }
fail() { printf 'FAILED: %s\n' "$*" >&2; exit 1; }

command -v debootstrap >/dev/null || apt-get install -y -q --no-install-recommends debootstrap

step "package, built with the /usr prefix"
cmake -S "$here" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
    -DFERROWAVE_TESTS=OFF -DFERROWAVE_BENCH=OFF >/dev/null
cmake --build "$work/build" -j"$(nproc)"
cpack --config "$work/build/CPackConfig.cmake" -B "$work/package"
deb="$(ls "$work"/package/ferrowave_*.deb)"
dpkg-deb --field "$deb" Depends

step "lintian: no error, hardening included"
command -v lintian >/dev/null || apt-get install -y -q --no-install-recommends lintian
lintian --fail-on error --display-info "$deb" | tee "$work/lintian.log"
! grep -q ' hardening-' "$work/lintian.log" || fail "lintian finds hardening missing"

step "fresh Debian 12 root from $mirror"
debootstrap --variant=minbase bookworm "$root" "$mirror" >"$work/debootstrap.log" || fail "debootstrap, see $work/debootstrap.log"
for m in proc sys dev; do
    mount --rbind "/$m" "$root/$m"
    mount --make-rslave "$root/$m"
    mounted+=("$root/$m")
done
cp "$deb" "$root/tmp/"

step "apt-get install ./$(basename "$deb")"
chroot "$root" apt-get update -q
chroot "$root" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
    "/tmp/$(basename "$deb")" systemd desktop-file-utils curl

step "files, units and desktop entries"
chroot "$root" dpkg -L ferrowave
chroot "$root" systemd-analyze verify --man=no /usr/lib/systemd/system/ferrowave-capture-helper.socket \
    /usr/lib/systemd/system/ferrowave-capture-helper.service
exposure="$(chroot "$root" systemd-analyze security --offline=true --no-pager \
    /usr/lib/systemd/system/ferrowave-capture-helper.service | sed -n 's/.*Overall exposure level for .*: \([0-9.]*\).*/\1/p')"
echo "helper unit exposure: $exposure"
awk -v e="$exposure" 'BEGIN { exit !(e != "" && e <= 3.0) }' || fail "helper unit exposure $exposure above 3.0"
chroot "$root" getent group netdev >/dev/null || fail "no group netdev"
for unit in "$root"/usr/lib/systemd/user/*; do
    [ -e "$unit" ] || continue
    mkdir -p -m 0700 "$root/tmp/runtime"
    chroot "$root" env XDG_RUNTIME_DIR=/tmp/runtime systemd-analyze --user verify --man=no \
        "/usr/lib/systemd/user/$(basename "$unit")"
done
chroot "$root" desktop-file-validate /usr/share/applications/com.quillfen.Ferrowave.desktop \
    /etc/xdg/autostart/com.quillfen.Ferrowave.desktop

step "the installed Ferrowave answers /health on loopback and has no Wi-Fi"
port=17399
mkdir -p "$root/tmp/home"
chroot "$root" env FERROWAVE_HOME=/tmp/home QT_QPA_PLATFORM=offscreen VRN_BUILD8_ACCEPTANCE=1 \
    /usr/bin/Ferrowave --port "$port" --relay-port $((port - 1)) >"$work/app.log" 2>&1 &
app=$!
answer=""
for _ in $(seq 1 100); do
    answer="$(curl -s -m 2 -H "Host: 127.0.0.1:$port" "http://127.0.0.1:$port/health" || true)"
    [ -n "$answer" ] && break
    sleep 0.2
done
[ "$answer" = '{"bridge":"ok"}' ] || fail "/health answered '$answer' ($(cat "$work/app.log"))"
curl -s -m 5 -H "Host: 127.0.0.1:$port" "http://127.0.0.1:$port/scan" | grep -q 'No Wi-Fi interface' || fail "/scan"
kill -TERM "$app"
wait "$app" || fail "Ferrowave did not end cleanly on SIGTERM"

step "the installed helper starts on a socket of its own and ends on SIGTERM"
chroot "$root" /usr/libexec/ferrowave/FerrowaveCaptureHelper --socket /tmp/helper.sock >"$work/helper.log" 2>&1 &
helper=$!
for _ in $(seq 1 100); do [ -S "$root/tmp/helper.sock" ] && break; sleep 0.1; done
[ -S "$root/tmp/helper.sock" ] || fail "no helper socket ($(cat "$work/helper.log"))"
kill -TERM "$helper"
wait "$helper" || fail "the helper did not end cleanly on SIGTERM"

step "registered (systemd does not run in the root: for the next boot), then removed and purged"
chroot "$root" /usr/libexec/ferrowave/ferrowave-register-helper enable || fail "registration failed"
# The link is absolute inside the root, so from out here it is judged as a link, not followed.
[ -L "$root/etc/systemd/system/sockets.target.wants/ferrowave-capture-helper.socket" ] || fail "socket not enabled"
mkdir -p "$root/var/lib/ferrowave" && echo '{}' >"$root/var/lib/ferrowave/capture-active"
chroot "$root" env DEBIAN_FRONTEND=noninteractive apt-get remove -y -q ferrowave
[ ! -L "$root/etc/systemd/system/sockets.target.wants/ferrowave-capture-helper.socket" ] || fail "socket still enabled"
[ ! -e "$root/usr/bin/Ferrowave" ] || fail "program left behind"
chroot "$root" env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q ferrowave
[ ! -e "$root/var/lib/ferrowave" ] || fail "/var/lib/ferrowave left behind by the purge"
[ ! -e "$root/etc/xdg/autostart/com.quillfen.Ferrowave.desktop" ] || fail "autostart entry left behind by the purge"

step "all checks passed"
