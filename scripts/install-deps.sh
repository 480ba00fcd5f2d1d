#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing need.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config git
  qt6-base-dev qt6-base-dev-tools libqt6sql6-sqlite qt6-serialport-dev
  qt6-multimedia-dev libqt6multimedia6
  libgl-dev libglx-dev
  libavcodec-dev libavformat-dev libavdevice-dev libavutil-dev libavfilter-dev
  libswscale-dev libswresample-dev ffmpeg
  libjpeg62-turbo-dev libcurl4-openssl-dev libsqlite3-dev sqlite3 nettle-dev
  libasound2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3
  dosfstools fusefat e2fsprogs mount
  xvfb x11-apps x11-utils openbox
  python3-aiosmtpd dovecot-pop3d openssl
  clang libclang-rt-14-dev
  python3-pyftpdlib python3-openssl socat
  faketime
  chromium chromium-driver
  curl netcat-openbsd
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
