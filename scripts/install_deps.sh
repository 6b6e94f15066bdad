#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need (as root, or via sudo).
set -euo pipefail
PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config lld
  flex bison
  clang libclang-rt-14-dev
  libabsl-dev libprotobuf-dev protobuf-compiler
  libfst-dev libre2-dev libmarisa-dev zlib1g-dev
  libfst-tools
  libgtest-dev libgmock-dev libbenchmark-dev
  libeigen3-dev libgemmlowp-dev libopenblas-dev
  openjdk-17-jdk-headless junit4 libprotobuf-java
  sphinxbase-utils sox
  tzdata
  libeigen3-dev libfftw3-dev libopencv-dnn-dev
  libopencv-core-dev libopencv-imgproc-dev libopencv-video-dev libopencv-calib3d-dev libomp-dev
  libopus-dev
  # The documents' inspection commands (xxd dumps, docs/list_chunks.py).
  xxd python3
)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
