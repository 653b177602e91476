#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, only when
# something is missing (so a ready machine needs no network).
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libsdl2-dev libpng-dev libjpeg62-turbo-dev unifont nlohmann-json3-dev libssl-dev
  libturbojpeg0-dev libexiv2-dev libopencv-imgproc-dev
  libgtest-dev libbenchmark-dev
)
if [ "${1:-}" = "--tests" ]; then
  # whole-program tests in a real X window, the report page in a headless
  # browser, fuzzing and sanitizers
  packages+=(xvfb xdotool x11-apps chromium-headless-shell clang libclang-rt-dev)
  # the package's checks: its metadata, lint, and a manual page to read
  packages+=(appstream lintian man-db)
  # the recipes for many machines, run as README gives them; Slurm and munge
  # (system services) only on a CI machine or when asked for
  packages+=(parallel)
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
$sudo apt-get "${lock[@]}" update -qq
$sudo apt-get "${lock[@]}" install -y -qq "${missing[@]}" >/dev/null
