# cmake -DINPUT=<TZif file> -DOUTPUT=<.cc> -P embed_zone.cmake: writes the
# file's bytes as base_time::kCriticalZoneData.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
if(digits EQUAL 0)
  message(FATAL_ERROR "empty zone file ${INPUT}")
endif()
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "(('\\\\x..',){16})" "\\1\n    " bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT}.\n#include \"base/time/critical_zone_data.h\"\n\nnamespace base_time {\nconst char kCriticalZoneData[] = {\n    ${bytes}\n};\nconst size_t kCriticalZoneDataSize = ${size};\n}  // namespace base_time\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
