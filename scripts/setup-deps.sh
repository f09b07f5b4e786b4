#!/usr/bin/env bash
# Installs every Debian package the project needs. Idempotent; quick when all is present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev googletest
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libssl-dev openssl libasio-dev libldns-dev libcurl4-openssl-dev libcpp-httplib-dev
  nlohmann-json3-dev libre2-dev libspdlog-dev libfmt-dev zlib1g-dev libexpected-dev
  libcli11-dev help2man libgoogle-perftools-dev
  zsh fish
  g++-mingw-w64-x86-64-posix wine64 wine
  clang-format clang-tidy clang libclang-rt-14-dev
  openvpn iproute2 python3 curl dnsutils dnsmasq-base
)

missing=()
for pkg in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "setup-deps: installing ${missing[*]}"
SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
