# Generates the Java classes of the recognizer's messages and compiles them
# into CLASSES_DIR. Run with cmake -P and these definitions:
#   PROTOC, TOOL (java_message_descriptors), JAVAC, PROTOBUF_JAR,
#   SOURCE_DIR (the import root), ROOTS (the .proto files, ';'-separated,
#   relative to SOURCE_DIR), WORK_DIR, CLASSES_DIR, STAMP.
foreach(var PROTOC TOOL JAVAC PROTOBUF_JAR SOURCE_DIR ROOTS WORK_DIR CLASSES_DIR STAMP)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "compile_messages.cmake: ${var} is not set")
  endif()
endforeach()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc WORKING_DIRECTORY ${SOURCE_DIR})
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " text "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${text}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR}/src)
file(MAKE_DIRECTORY ${WORK_DIR}/src ${CLASSES_DIR})
# The roots and every file they import, with a Java package for each.
run(${PROTOC} -I ${SOURCE_DIR} --include_imports
    --descriptor_set_out=${WORK_DIR}/messages.pb ${ROOTS})
run(${TOOL} --input=${WORK_DIR}/messages.pb --output=${WORK_DIR}/messages_java.pb
    --java_package_prefix=com.zorbel.speech.proto --file_list=${WORK_DIR}/files.txt)
run(${PROTOC} --descriptor_set_in=${WORK_DIR}/messages_java.pb
    --java_out=${WORK_DIR}/src @${WORK_DIR}/files.txt)
file(GLOB_RECURSE sources ${WORK_DIR}/src/*.java)
string(REPLACE ";" "\n" list "${sources}")
file(WRITE ${WORK_DIR}/sources.txt "${list}\n")
# Generated code: its warnings are not ours to fix.
run(${JAVAC} -nowarn -encoding UTF-8 -cp ${PROTOBUF_JAR} -d ${CLASSES_DIR}
    @${WORK_DIR}/sources.txt)
file(TOUCH ${STAMP})
