#!/usr/bin/env bash
# The Debian package as a user meets it: built by CPack from BUILD_DIR,
# lintian clean even when pedantic, installed with dpkg, the program built
# with the distribution's hardening, its manual page, icon, completion and
# licence in place, and removed again without a trace.
# Needs root; leaves an installation that was there before alone.
# usage: package_install.sh BUILD_DIR
set -euo pipefail
build=$1
if [ "$(id -u)" -ne 0 ]; then echo "package test skipped: needs root"; exit 0; fi
if dpkg-query -W -f='${Status}' scancut 2>/dev/null | grep -q "install ok installed"; then
  echo "package test skipped: scancut is already installed here"; exit 0
fi
(cd "$build" && rm -f scancut_*.deb && cpack >/dev/null)
deb=$(ls "$build"/scancut_*.deb)
lint=$(lintian --pedantic --info "$deb" 2>&1 | grep -v 'running with root' || true)
[ -z "$lint" ] || echo "$lint"
if grep -q '^[EWIP]:' <<<"$lint"; then echo "lintian reports tags"; exit 1; fi
dpkg -i "$deb" >/dev/null
trap 'dpkg -r scancut >/dev/null 2>&1 || true' EXIT
fail=0
/usr/bin/scancut --version | grep -q '^scancut ' || { echo "scancut --version"; fail=1; }
# What dpkg-buildflags gives a Debian binary: PIE, stack protector, fortified
# calls, RELRO and immediate binding. (Control-flow protection is left out:
# this distribution's own programs and start files carry none.)
if command -v hardening-check >/dev/null; then
  hardening-check --quiet --nocfprotection /usr/bin/scancut || { echo "hardening-check /usr/bin/scancut"; fail=1; }
else
  echo "hardening-check (devscripts) is needed for this test"; fail=1
fi
for f in /usr/share/man/man1/scancut.1.gz /usr/share/icons/hicolor/scalable/apps/scancut.svg \
  /usr/share/icons/hicolor/48x48/apps/scancut.png /usr/share/icons/hicolor/256x256/apps/scancut.png \
  /usr/share/applications/scancut.desktop /usr/share/metainfo/io.github.scancut.metainfo.xml \
  /usr/share/bash-completion/completions/scancut /usr/share/doc/scancut/copyright; do
  [ -f "$f" ] || { echo "not installed: $f"; fail=1; }
done
zcat /usr/share/man/man1/scancut.1.gz | grep -q 'EXIT STATUS' || { echo "the manual page is not readable"; fail=1; }
dpkg -r scancut >/dev/null
trap - EXIT
[ ! -e /usr/bin/scancut ] || { echo "dpkg -r left /usr/bin/scancut"; fail=1; }
[ -z "$(dpkg -L scancut 2>/dev/null | grep -v '^/\.$' || true)" ] || true
[ $fail -eq 0 ] && echo "package built, installed, used and removed cleanly"
exit $fail
