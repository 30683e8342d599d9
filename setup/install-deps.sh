#!/usr/bin/env bash
# Installs, only when missing, every Debian package that building, testing and running need.
# Non-interactive and idempotent; safe to run on every build.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ make pkg-config
  # unit tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # windows (headless in tests) and their fonts; the SVG module renders the program's icon
  qt6-base-dev qt6-svg-dev fonts-dejavu-core
  # definition-file grammar
  bison
  # the script extension
  perl libperl-dev
  # test peers: controller emulator, pty/TCP bridges, independent decoders and firmware tools
  bluez-test-tools bluez socat tshark srecord binutils python3-scapy sox
  # fuzzing and sanitizer builds (libtsan2: g++'s thread sanitizer runtime); the format check of changed lines
  clang libclang-rt-14-dev libtsan2 clang-format
  # used by the test scripts; chromium opens the generated HTML documentation headless
  python3 util-linux procps iproute2 chromium
  # an X server of the tests' own, killed under the running program, and the
  # keyboard a test types on it with (X headers, the XTEST library)
  xvfb libx11-dev libxtst6
  # USB Bluetooth controllers from user space, their emulation in tests, GPIO lines
  libusb-1.0-0-dev umockdev libumockdev-dev libgpiod-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# tshark asks whether non-root users may capture; answer no without a prompt.
echo "wireshark-common wireshark-common/install-setuid boolean false" | $SUDO debconf-set-selections || true
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
