# Turns every <id>.hex in IN_DIR into a byte array of the generated source
# OUT, with a table id -> image (see bootimages.h). Run at build time:
#   cmake -DIN_DIR=... -DOUT=... -P embed.cmake
cmake_minimum_required(VERSION 3.25)

file(GLOB files "${IN_DIR}/*.hex")
list(SORT files)

# CMake's regular expressions have no {n}: spell out sixteen bytes.
set(line16 "(")
foreach(i RANGE 1 16)
  string(APPEND line16 "0x..,")
endforeach()
string(APPEND line16 ")")

set(arrays "")
set(rows "")
foreach(f IN LISTS files)
  get_filename_component(id "${f}" NAME_WE)
  if(NOT id MATCHES "^[0-9]+$")
    message(FATAL_ERROR "bootimages: ${f}: the file name must be the resource id")
  endif()
  file(READ "${f}" bytes HEX)
  string(LENGTH "${bytes}" n)
  math(EXPR n "${n} / 2")
  if(n EQUAL 0)
    message(FATAL_ERROR "bootimages: ${f} is empty")
  endif()
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${bytes}")
  # Sixteen bytes a line keep the generated source readable.
  string(REGEX REPLACE "${line16}" "\\1\n" bytes "${bytes}")
  string(APPEND arrays "const uint8_t kImage${id}[${n}] = {\n${bytes}};\n\n")
  string(APPEND rows "    {${id}, kImage${id}, ${n}},\n")
endforeach()

set(text "// Generated from src/download/bootimages/*.hex by embed.cmake. Do not edit.
#include \"download/bootimages/bootimages.h\"

#include <cstddef>

namespace {

${arrays}struct Row {
  int id;
  const uint8_t* data;
  size_t size;
};

const Row kRows[] = {
${rows}    {0, nullptr, 0},
};

}  // namespace

std::span<const uint8_t> EmbeddedBootImage(int resourceId) {
  for (const Row* r = kRows; r->data != nullptr; ++r) {
    if (r->id == resourceId) return {r->data, r->size};
  }
  return {};
}
")

# Rewrite only when the text changed, so an unchanged image set does not
# recompile.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${text}")
