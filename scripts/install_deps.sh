#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, only when
# something is missing (so a ready machine needs no network).
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libsdl2-dev libpng-dev libjpeg62-turbo-dev unifont nlohmann-json3-dev libssl-dev
  libturbojpeg0-dev libexiv2-dev libopencv-imgproc-dev liblcms2-dev libtiff-dev libdbus-1-dev
  libopencv-objdetect-dev opencv-data libtesseract-dev tesseract-ocr-osd
  libgtest-dev libbenchmark-dev
)
if [ "${1:-}" = "--tests" ]; then
  # whole-program tests in a real X window, the report page in a headless
  # browser, fuzzing and sanitizers, a session bus of the tests' own
  packages+=(xvfb xdotool x11-apps chromium-headless-shell clang libclang-rt-dev dbus-daemon)
  # the package's checks: its metadata, lint, hardening, and a manual page to read
  packages+=(appstream lintian devscripts man-db)
  # the recipes for many machines, run as README gives them; Slurm and munge
  # (system services) only on a CI machine or when asked for
  packages+=(parallel)
  # the real scans' prints laid again on pages of their own, judged as a test
  packages+=(python3-pil python3-numpy)
  # real photographs, of people and of landscapes, for the upright judge
  packages+=(python3-skimage mate-backgrounds lomiri-wallpapers-16.04 lomiri-wallpapers-20.04)
  if [ "${CI:-}" = true ] || [ "${SCANCUT_TEST_SLURM:-}" = 1 ]; then
    packages+=(slurm-wlm munge)
  fi
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
# Another apt (an unattended upgrade) may hold the lock for a while.
lock=(-o DPkg::Lock::Timeout=600)
if pgrep -x 'apt|apt-get|dpkg|unattended-upgr' >/dev/null 2>&1; then
  echo "Another package manager is running: waiting up to 10 minutes for it to finish"
fi
# The test's own Slurm and munge are started by the test, in a folder of its
# own; their system services are neither started nor enabled here.
services=()
for p in "${missing[@]}"; do
  case "$p" in slurm-wlm) services+=(slurmctld slurmd) ;; munge) services+=(munge) ;; esac
done
held=""
if [ ${#services[@]} -gt 0 ] && [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' | $sudo tee /usr/sbin/policy-rc.d >/dev/null
  $sudo chmod 755 /usr/sbin/policy-rc.d
  held=yes
fi
$sudo apt-get "${lock[@]}" update -qq
$sudo apt-get "${lock[@]}" install -y -qq "${missing[@]}" >/dev/null
[ -n "$held" ] && $sudo rm -f /usr/sbin/policy-rc.d
if [ ${#services[@]} -gt 0 ] && command -v systemctl >/dev/null && [ -d /run/systemd/system ]; then
  $sudo systemctl disable --quiet "${services[@]}" 2>/dev/null || true
fi
