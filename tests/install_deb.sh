#!/usr/bin/env bash
# The Debian package: `cpack -G DEB` from the build tree, its files and dependencies, lintian's
# verdict, then `apt-get install ./lumarq_*.deb`, `lumarq-still --version` and `man lumarq-still`
# from the installed package, which is removed again at the end.
#
#   install_deb.sh BUILD
#
# Installing needs root and apt-get; without them the package is still made and inspected, and the
# test reports itself skipped (77). A lumarq package installed before the test is left alone.
set -euo pipefail
build=$(cd "$1" && pwd)
scratch=$(mktemp -d /tmp/lumarq-deb-XXXXXX)
installed_here=0
cleanup() {
  if [ "$installed_here" = 1 ]; then
    apt-get -o DPkg::Lock::Timeout=300 remove -y -q lumarq >/dev/null 2>&1 ||
      echo "could not remove the lumarq package again: run apt-get remove lumarq" >&2
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

(cd "$scratch" && cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch" >cpack.log 2>&1) ||
  fail "cpack -G DEB failed: $(cat "$scratch/cpack.log")"
debs=("$scratch"/lumarq_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no lumarq_*.deb: $(ls "$scratch")"
deb=${debs[0]}
echo "made ${deb##*/} ($(du -k "$deb" | cut -f1) KiB)"

# Its files: the five programs in /usr/bin and a compressed manual page for each, lumarq-slurm's job
# scripts, and what Debian puts beside every package: its copyright and its changelog, compressed.
files=$(dpkg-deb -c "$deb" | awk '{print $6}')
for name in lumarq lumarq-still lumarq-merge lumarq-atlas lumarq-slurm; do
  grep -qx "./usr/bin/$name" <<<"$files" || fail "the package lacks /usr/bin/$name"
  grep -qx "./usr/share/man/man1/$name.1.gz" <<<"$files" || fail "the package lacks the manual page $name.1.gz"
done
for name in copyright changelog.gz; do
  grep -qx "./usr/share/doc/lumarq/$name" <<<"$files" || fail "the package lacks /usr/share/doc/lumarq/$name"
done
for name in lumarq-farm.sh lumarq-task.sh lumarq-merge-job.sh; do
  grep -qx "./usr/bin/$name" <<<"$files" || fail "the package lacks lumarq-slurm's job script /usr/bin/$name"
done

# Its dependencies: the libraries the programs link, found by dpkg-shlibdeps, and what they load or
# need without linking.
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for package in libsdl2-2.0-0 libopenexr-3-1-30 libpng16-16 libfreetype6 libfontconfig1 libpci3 libssl3 \
               libegl1 libegl-mesa0 libgl1-mesa-dri fonts-opendin fonts-symbola; do
  grep -Eq "(^|, )$package( |,|$)" <<<"$depends" || fail "Depends lacks $package: $depends"
done

# Debian's own check of a package: no errors (its warnings are printed; lumarq-slurm's job scripts
# sit beside it in /usr/bin, where it looks for them, with no pages of their own).
if command -v lintian >/dev/null; then
  # lintian says no more than that it runs as root: the package is only read.
  report=$(lintian "$deb" 2>&1 | grep -v '^running with root privileges') || true
  [ -z "$report" ] || echo "$report"
  ! grep -q '^E: ' <<<"$report" || fail "lintian finds errors in the package"
else
  echo "lintian is not installed (tools/setup.sh installs it): the package is not checked"
fi

if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null; then
  echo "skipped: installing the package needs root and apt-get"
  exit 77
fi
if dpkg-query -W -f='${db:Status-Abbrev}' lumarq 2>/dev/null | grep -q '^ii'; then
  echo "skipped: a lumarq package is already installed here, and this test will not replace it"
  exit 77
fi
installed_here=1
(cd "$scratch" && DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 install -y -q \
  --no-install-recommends "./${deb##*/}" >apt.log 2>&1) || fail "apt-get install failed: $(cat "$scratch/apt.log")"
version=$(/usr/bin/lumarq-still --version) || fail "/usr/bin/lumarq-still --version failed"
[ "$version" = "lumarq-still $(dpkg-deb -f "$deb" Version)" ] || fail "lumarq-still --version printed '$version'"
man -w lumarq-still >/dev/null 2>&1 || [ -f /usr/share/man/man1/lumarq-still.1.gz ] ||
  fail "the manual page of lumarq-still is not installed"
MANWIDTH=200 man lumarq-still 2>/dev/null | grep -q '^EXAMPLES' ||
  fail "man lumarq-still shows no EXAMPLES section"
echo "installed ${deb##*/}: $version"
