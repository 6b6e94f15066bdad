# The outside libraries every tree of this project builds against, as
# Debian installs them (scripts/install_deps.sh).
find_package(Threads REQUIRED)
find_package(absl REQUIRED)
find_package(Protobuf REQUIRED)
# The camera library's port layer links core and imgproc; video and calib3d
# serve its later rooms and the benchmarks' peers.
# Debian's OpenCV package configuration comes only with libopencv-dev, which
# pulls in every module (VTK and GDAL among them); the module packages give
# the headers and libraries, which these imported targets name.
find_path(SPEECH_OPENCV_INCLUDE_DIR opencv2/core/version.hpp PATH_SUFFIXES opencv4 REQUIRED)
file(STRINGS ${SPEECH_OPENCV_INCLUDE_DIR}/opencv2/core/version.hpp _cv_version
     REGEX "#define CV_VERSION_(MAJOR|MINOR) ")
if(NOT _cv_version MATCHES "MAJOR +4;.*MINOR +6")
  message(FATAL_ERROR "OpenCV 4.6 is needed (${SPEECH_OPENCV_INCLUDE_DIR})")
endif()
foreach(_cv_module core imgproc video calib3d)
  find_library(SPEECH_OPENCV_${_cv_module} opencv_${_cv_module} REQUIRED)
  add_library(opencv_${_cv_module} UNKNOWN IMPORTED)
  set_target_properties(opencv_${_cv_module} PROPERTIES
    IMPORTED_LOCATION ${SPEECH_OPENCV_${_cv_module}}
    INTERFACE_INCLUDE_DIRECTORIES ${SPEECH_OPENCV_INCLUDE_DIR})
endforeach()
# The compiler's OpenMP runtime, for one mode of the camera library's loops.
find_package(OpenMP REQUIRED COMPONENTS CXX)
# JNI headers of the JDK (OpenJDK 17 on Debian unless JAVA_HOME says otherwise).
if(DEFINED ENV{JAVA_HOME})
  set(SPEECH_JAVA_HOME $ENV{JAVA_HOME})
else()
  set(SPEECH_JAVA_HOME /usr/lib/jvm/java-17-openjdk-amd64)
endif()
find_path(JNI_INCLUDE_DIR jni.h PATHS ${SPEECH_JAVA_HOME}/include REQUIRED NO_DEFAULT_PATH)
set(JNI_INCLUDE_DIRS ${JNI_INCLUDE_DIR} ${JNI_INCLUDE_DIR}/linux)
find_program(JAVAC javac PATHS ${SPEECH_JAVA_HOME}/bin NO_DEFAULT_PATH)
find_program(JAVA java PATHS ${SPEECH_JAVA_HOME}/bin NO_DEFAULT_PATH)
find_library(FST_LIBRARY fst REQUIRED)
find_library(RE2_LIBRARY re2 REQUIRED)
find_library(MARISA_LIBRARY marisa REQUIRED)
