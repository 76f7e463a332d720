#!/usr/bin/env bash
# Installs what building and testing need on a fresh Debian 12 machine (run as root, or
# with sudo available). scripts/test.sh checks for the tools named here before it builds.
set -euo pipefail
SUDO=
[ "$(id -u)" -eq 0 ] || SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
packages=(
  # configure and build: cmake/ctest, ninja, gcc/g++ (with the sanitizer runtimes), git
  build-essential g++ cmake ninja-build pkg-config git ca-certificates
  # compiler cache: scripts/test.sh uses it when present (cache outside the clone)
  ccache
  # GoogleTest sources (built by each preset), Google Benchmark for bench/
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # linux-fuzz preset: clang with the libFuzzer and sanitizer runtimes
  clang libclang-rt-dev
  # windows preset: the posix-thread mingw-w64 compilers and windres
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev
  binutils-mingw-w64-x86-64
  # the Windows installer (makensis), built by the windows preset when present
  nsis
  # Windows tests: wine64 is the loader; wine puts wine, wineboot, wineserver and winepath
  # on PATH
  wine64 wine
  # the .deb (scripts/package.sh: dpkg-shlibdeps computes its Depends, CPack finds the
  # programs with file) and its install test in a fresh minimal Debian root
  dpkg-dev file debootstrap
  # the .deb's checks and manual pages (made from the programs' --help)
  lintian
  help2man
  # e2e and Wine tests (python3, sh), setarch for the TSan run, mktemp/nproc, ps
  python3 dash util-linux coreutils procps
  # bench/net_latency_bench.py: socat relaying UDP to a pseudo-terminal, the floor the
  # driver's UDP-to-serial latency is compared with
  socat
  # tests/wine/screenshots.py: a virtual X server, screenshots and crops (import, convert),
  # pointer moves into menus, and a CJK font so the Chinese UI texts draw under Wine
  xvfb imagemagick xdotool fonts-wqy-microhei
  # the Linux tray (sd-bus) and its tests: a session bus and busctl to drive the menu, a
  # tray host with its watcher, and a notification server for the screenshots
  libsystemd-dev dbus dbus-daemon systemd haskell-gtk-sni-tray-utils
  haskell-status-notifier-item-utils dunst
  # tests/wine/installer_zh_wine_test.py: sources of the zh_CN.UTF-8 locale it compiles
  locales
)
# apt waits for a lock another apt holds instead of failing at once.
apt_wait=(-o DPkg::Lock::Timeout=600)
$SUDO apt-get "${apt_wait[@]}" update -qq
$SUDO apt-get "${apt_wait[@]}" install -y -qq --no-install-recommends "${packages[@]}" >/dev/null
