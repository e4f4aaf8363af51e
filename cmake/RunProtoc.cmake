# Runs protoc for one schema (cmake -P): PROTOC, PLUGIN, IMPORT_DIR, OUT_DIR, PROTO.
# protoc warns about an import that no message uses; the shared schema keeps such an import on
# purpose, so that one warning is dropped and everything else protoc says is passed on.
execute_process(
  COMMAND ${PROTOC} -I ${IMPORT_DIR} --cpp_out=${OUT_DIR} --grpc_out=${OUT_DIR}
          --plugin=protoc-gen-grpc=${PLUGIN} ${PROTO}
  RESULT_VARIABLE result
  OUTPUT_VARIABLE output
  ERROR_VARIABLE errors)
string(REGEX REPLACE "[^\n]*: warning: Import [^\n]* is unused[.]\n?" "" errors "${errors}")
if(NOT output STREQUAL "")
  message("${output}")
endif()
if(NOT errors STREQUAL "")
  message("${errors}")
endif()
if(NOT result EQUAL 0)
  message(FATAL_ERROR "protoc failed for ${PROTO}")
endif()
