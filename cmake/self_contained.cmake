# VORN_SELF_CONTAINED: the extension module carries libprotobuf, libstdc++ and libgcc inside it, so that
# a wheel runs where none of them (nor protoc) is installed. Debian's libprotobuf.a cannot be linked into
# a shared object (its arena keeps a thread-local in the local-exec model), so libprotobuf is compiled
# here from the source of protoc's own version, as position-independent code. Included in place of
# find_package(Protobuf): defines protobuf::libprotobuf and protobuf::protoc the same way.

find_program(VORN_PROTOC protoc REQUIRED)
execute_process(COMMAND "${VORN_PROTOC}" --version OUTPUT_VARIABLE protoc_out OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT protoc_out MATCHES "([0-9]+)\\.([0-9]+)\\.([0-9]+)")
  message(FATAL_ERROR "cannot read the version of ${VORN_PROTOC}: '${protoc_out}'")
endif()
math(EXPR protoc_number "${CMAKE_MATCH_1} * 1000000 + ${CMAKE_MATCH_2} * 1000 + ${CMAKE_MATCH_3}")

set(VORN_PROTOBUF_SOURCE_DIR "" CACHE PATH
    "protobuf's source (3.21.x, of protoc's version) for VORN_SELF_CONTAINED; fetched by scripts/protobuf_source.sh when empty")
set(protobuf_src "${VORN_PROTOBUF_SOURCE_DIR}")
if(NOT protobuf_src)
  # A folder outside the build tree, the same for every clone: ccache finds the objects again.
  execute_process(COMMAND bash "${CMAKE_SOURCE_DIR}/scripts/protobuf_source.sh"
                  OUTPUT_VARIABLE protobuf_src OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "no protobuf source for VORN_SELF_CONTAINED: give -DVORN_PROTOBUF_SOURCE_DIR=<protobuf ${protoc_out} source>")
  endif()
endif()
file(STRINGS "${protobuf_src}/src/google/protobuf/port_def.inc" source_number REGEX "^#define PROTOBUF_VERSION [0-9]+")
string(REGEX MATCH "[0-9]+$" source_number "${source_number}")
if(NOT source_number STREQUAL protoc_number)
  message(FATAL_ERROR "${protobuf_src} is protobuf ${source_number}, protoc is ${protoc_number}: the generated code needs the same")
endif()
message(STATUS "libprotobuf from ${protobuf_src}, linked into the module")

# Only the runtime library: no protoc, no tests, nothing installed into the wheel.
foreach(off protobuf_BUILD_TESTS protobuf_BUILD_CONFORMANCE protobuf_BUILD_EXAMPLES protobuf_BUILD_PROTOC_BINARIES
            protobuf_BUILD_LIBPROTOC protobuf_BUILD_SHARED_LIBS protobuf_INSTALL protobuf_WITH_ZLIB)
  set(${off} OFF CACHE BOOL "" FORCE)
endforeach()
# Its cmake_minimum_required (3.5) is older than CMake 4 accepts without a word; nothing in it needs
# the old policies.
set(CMAKE_POLICY_VERSION_MINIMUM 3.10)
add_subdirectory("${protobuf_src}" "${CMAKE_BINARY_DIR}/protobuf" EXCLUDE_FROM_ALL)
unset(CMAKE_POLICY_VERSION_MINIMUM)
# Neither its sources nor its headers are ours to warn about.
target_compile_options(libprotobuf PRIVATE -w)
get_target_property(protobuf_includes libprotobuf INTERFACE_INCLUDE_DIRECTORIES)
set_property(TARGET libprotobuf APPEND PROPERTY INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${protobuf_includes})
if(CCACHE_PROGRAM)
  # Paths inside the build tree made relative: another clone's build hits the same cache entries.
  set_target_properties(libprotobuf PROPERTIES CXX_COMPILER_LAUNCHER
                        "${CMAKE_COMMAND};-E;env;CCACHE_BASEDIR=${CMAKE_BINARY_DIR};${CCACHE_PROGRAM}")
endif()

add_executable(protobuf::protoc IMPORTED)
set_target_properties(protobuf::protoc PROPERTIES IMPORTED_LOCATION "${VORN_PROTOC}")

add_link_options(-static-libstdc++ -static-libgcc)
