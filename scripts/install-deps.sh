#!/usr/bin/env bash
# Installs what building and testing plom needs: a C++ compiler, libzstd,
# OpenSSL (SHA-256), libdeflate (CRC-32), GoogleTest, and the Python build
# tools. Safe to run again; installs only what is missing.
set -euo pipefail

packages=(g++ make pkg-config libzstd-dev libssl-dev libdeflate-dev libgtest-dev zstd)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

python3 -m pip install -q --disable-pip-version-check "scikit-build-core>=0.9" "cmake>=3.20" ninja pytest
