# Runs protoc for Python and rewrites the schema's own imports so that the generated modules live
# under vorn_node.gen.
get_filename_component(out_dir "${OUT}" DIRECTORY)
get_filename_component(gen_root "${out_dir}/.." ABSOLUTE)
execute_process(COMMAND "${PROTOC}" --proto_path=${PROTO_ROOT} --python_out=${gen_root} ${PROTO}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "protoc failed for ${PROTO}")
endif()
file(READ "${OUT}" text)
string(REGEX REPLACE "\nfrom v1 import " "\nfrom vorn_node.gen.v1 import " text "${text}")
file(WRITE "${OUT}" "${text}")
