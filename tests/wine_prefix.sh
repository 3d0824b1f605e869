#!/usr/bin/env bash
# Makes the one Wine prefix that every Wine test shares, afresh, with the stand-in fonts copied into
# its Fonts folder and registered there under the Windows fonts' names, as an installer would.
# usage: wine_prefix.sh PREFIX FONT_DIR
# Exit status 77 (the tests' "skipped") when wine is missing; the tests then skip with that reason.
set -euo pipefail
prefix=$1
fonts=$2

if ! command -v wine >/dev/null || ! command -v wineboot >/dev/null; then
  echo "skipped: wine is not installed (tools/setup.sh installs it)"
  exit 77
fi
export WINEPREFIX=$prefix WINEDEBUG=-all
# No Mono or Gecko: the prefix would ask to download them.
export WINEDLLOVERRIDES="mscoree,mshtml="
# The prefix's own server: another prefix's tests may be running beside it. Wine finds a prefix's
# server by the folder's device and inode, which a folder made just after another was removed may
# reuse: a server still running for a removed prefix (a run that just ended, another build's tests)
# would then serve the new one, whose first start fails ("could not load kernel32.dll"). So the new
# folder is made first and any server already answering for it is ended before the prefix is built.
if [ -d "$prefix" ]; then wineserver -k 2>/dev/null || true; fi
rm -rf "$prefix"
mkdir -p "$prefix"
wineserver -k 2>/dev/null || true
wineboot --init
if [ -f "$fonts/standin-lettering.ttf" ] && [ -f "$fonts/standin-symbols.ttf" ]; then
  cp "$fonts/standin-lettering.ttf" "$fonts/standin-symbols.ttf" "$prefix/drive_c/windows/Fonts/"
  key='HKLM\Software\Microsoft\Windows NT\CurrentVersion\Fonts'
  wine reg add "$key" /v "Bahnschrift (TrueType)" /t REG_SZ /d standin-lettering.ttf /f >/dev/null
  wine reg add "$key" /v "Webdings (TrueType)" /t REG_SZ /d standin-symbols.ttf /f >/dev/null
  echo "installed the stand-in fonts in $prefix"
else
  echo "no stand-in fonts in $fonts: the prefix has Wine's own fonts only"
fi
# Writes the registry to disk and ends this prefix's server, so the tests start from a settled prefix.
wineserver -w
echo "made the Wine prefix $prefix"
