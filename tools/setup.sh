#!/usr/bin/env bash
# Installs every Debian package that building, running and testing lumarq needs. Safe to run again.
set -euo pipefail

packages=(
  # build
  cmake make g++ pkg-config g++-mingw-w64-x86-64
  # the Linux platform layer: window and GL context, adapter name, glyphs
  libsdl2-dev libgl-dev libegl-dev libegl-mesa0 libgl1-mesa-dri libpci-dev pciutils
  libfreetype-dev libfontconfig-dev fonts-opendin fonts-symbola
  # the still renderer's command line and image files
  libcli11-dev libpng-dev libopenexr-dev libssl-dev libxxhash-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev xvfb xauth xdotool x11-utils imagemagick libx11-dev
  # the core X fonts a desktop has: SDL's message box draws its text with them
  xfonts-base
  wine wine64
  # the stand-in fonts the Windows-against-Linux tests make, under the Windows fonts' names
  python3-fonttools
  # a real X server whose display modes really change, and xrandr to read them
  xserver-xorg-core xserver-xorg-video-dummy x11-xserver-utils
  # a single-node batch cluster for the many-machines tests, which python3 drives
  slurm-wlm munge python3
  # the many-machines recipe with GNU parallel, which a test runs on local job slots
  parallel
  # install: man pages from each program's --help, the Debian package's dependencies, and
  # Debian's own check of the package
  help2man dpkg-dev file lintian man-db
)

# tools/test.sh runs this before every build: once everything is there it must cost a second, not
# an apt-get update, and must not need root.
installed=" $(dpkg-query -W -f='${db:Status-Abbrev}${Package} ' "${packages[@]}" 2>/dev/null || true)"
missing=()
for package in "${packages[@]}"; do
  [[ $installed == *" ii $package "* ]] || missing+=("$package")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "set-up: all ${#packages[@]} packages are installed"
  exit 0
fi
echo "set-up: installing ${missing[*]}"

sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get -o DPkg::Lock::Timeout=600 update -q
# wine's recommends pull in a desktop's worth of packages that the tests never use.
$sudo apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "${packages[@]}"
