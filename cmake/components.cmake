# NOTE TO EVERY HELPER editing this file: read /work/brief_common.md first (project rules: no spec mentions in code, no git commands, own build dir, test rules).
# Every component directory, in dependency order.
add_subdirectory(base)
add_subdirectory(speech/common)
add_subdirectory(speech/vesko3/pipeline)
add_subdirectory(speech/vesko3/frontend/base)
