#!/bin/sh
# The camera tree's headers reach OpenCV only through the matrix wrapper's
# header; every other header forward-declares the wrapper.
# Usage: check_camera_opencv_includes.sh SOURCE_DIR
set -eu
cd "$1"
bad=$(grep -rlE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]opencv2/' \
        --include='*.h' --include='*.hpp' \
        video camtrack research/ar/vurn 2>/dev/null |
      grep -v -x 'video/content_analysis/motion_stabilization/android/cv_cpp_wrapper.h' || true)
if [ -n "$bad" ]; then
  echo "headers including OpenCV besides the matrix wrapper:"
  echo "$bad"
  exit 1
fi
echo "ok: only the matrix wrapper's header includes OpenCV"
