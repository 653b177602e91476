#!/usr/bin/env bash
# The files the package installs beside the program: the AppStream metadata
# validates, and the manual page and the shell completion name every option
# that --help names (so they cannot drift apart).
# usage: packaging_files.sh SOURCE_DIR SCANCUT_BINARY
set -euo pipefail
src=$1
bin=$2
fail=0
appstreamcli validate --no-net "$src/packaging/io.github.scancut.metainfo.xml" >/dev/null ||
  { echo "the metainfo file does not validate"; fail=1; }
man=$(sed 's/\\-/-/g' "$src/packaging/scancut.1")
completion=$(cat "$src/packaging/scancut.bash-completion")
options=$("$bin" --help | grep -oE -- '(^|[ ,])--?[a-zA-Z][a-z-]*' | tr -d ' ,' | sort -u)
[ -n "$options" ] || { echo "--help names no option"; exit 1; }
for o in $options; do
  grep -qe "$o\b" <<<"$man" || { echo "the manual page does not name $o"; fail=1; }
  grep -qe "$o\b" <<<"$completion" || { echo "the completion does not offer $o"; fail=1; }
done
grep -q '^Icon=scancut$' "$src/packaging/scancut.desktop" || { echo "the desktop entry has no icon"; fail=1; }
# Claiming folders would make scancut what opens any folder on a desktop with
# no file manager set as the default.
if grep -q 'inode/directory' "$src/packaging/scancut.desktop"; then echo "the desktop entry claims every folder"; fail=1; fi
exit $fail
