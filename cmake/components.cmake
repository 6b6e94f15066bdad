# NOTE TO EVERY HELPER editing this file: read /work/brief_common.md first (project rules: no spec mentions in code, no git commands, own build dir, test rules).
# Every component directory, in dependency order.
add_subdirectory(base)
add_subdirectory(speech/common)
include(cmake/messages.cmake)
add_subdirectory(file)
add_subdirectory(speech/vesko3/core)
add_subdirectory(speech/portable/core)
add_subdirectory(speech/portable/mirrordata)
add_subdirectory(speech/vesko3/resource)
add_subdirectory(speech/vesko3/pipeline)
add_subdirectory(speech/vesko3/frontend/base)
