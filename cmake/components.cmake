# Every component directory, in dependency order.
add_subdirectory(base)
add_subdirectory(speech/common)
