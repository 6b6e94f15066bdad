#!/bin/sh
# The camera library links OpenCV's core and not calib3d, which serves the
# benchmarks' peers only. Checks the library's own NEEDED entries: Debian's
# libopencv_video itself needs calib3d, so the loader's full list would
# show it as soon as the library links video.
# Usage: check_camera_opencv_links.sh LIBRARY
set -eu
needed=$(readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
echo "$needed" | grep -q '^libopencv_core\.so' || { echo "libopencv_core not linked"; exit 1; }
if echo "$needed" | grep -q '^libopencv_calib3d\.so'; then
  echo "libopencv_calib3d linked"; exit 1
fi
echo "ok: $1"
