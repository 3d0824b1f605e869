#!/usr/bin/env bash
# The Debian package: `cpack -G DEB` from the build tree, its files and dependencies, then
# `apt-get install ./lumarq_*.deb` and `lumarq-still --version` from the installed package, which is
# removed again at the end.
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

# Its files: the five programs in /usr/bin and a manual page for each, and lumarq-slurm's job scripts.
files=$(dpkg-deb -c "$deb" | awk '{print $6}')
for name in lumarq lumarq-still lumarq-merge lumarq-atlas lumarq-slurm; do
  grep -qx "./usr/bin/$name" <<<"$files" || fail "the package lacks /usr/bin/$name"
  grep -qx "./usr/share/man/man1/$name.1" <<<"$files" || fail "the package lacks the manual page $name.1"
done
for name in lumarq-farm.sh lumarq-task.sh lumarq-merge-job.sh lumarq-features.sh; do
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
man -w lumarq-still >/dev/null 2>&1 || [ -f /usr/share/man/man1/lumarq-still.1 ] ||
  fail "the manual page of lumarq-still is not installed"
echo "installed ${deb##*/}: $version"
