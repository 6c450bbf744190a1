# Turns every <id>.hex in IN_DIR into a byte array of the generated source
# OUT, with a table id -> image (see bootimages.h). Run at build time:
#   cmake -DIN_DIR=... -DTABLE=.../product_table.cpp -DOUT=... -P embed.cmake
#
# Before anything is generated, each image is checked against its row of the
# product table (TABLE): every row must have its image, and the word an image
# holds at unit 0xC00 must be the product code of the row that names it. A
# mismatch fails the build: a bootloader written into another product's
# equipment would not start it. An image that carries the marker "BL" at
# unit 0xC04 is a test image (the placeholders of this folder); the program
# is told whether it carries any (EmbeddedBootImagesAreTest).
cmake_minimum_required(VERSION 3.25)

# The bytes at HEX byte addresses 0x1800, 0x1801 (unit 0xC00, low and high
# byte of the product code) and 0x1808, 0x1809 (unit 0xC04, the marker) of
# the Intel HEX file `f`, as two-digit hex texts in b6144, b6145, b6152,
# b6153 of the caller ("" for a byte the file does not hold).
function(qv_image_words f)
  set(wanted 6144 6145 6152 6153)
  foreach(w IN LISTS wanted)
    set(b${w} "")
  endforeach()
  # Read as text: file(STRINGS) would otherwise convert Intel HEX to binary.
  file(STRINGS "${f}" lines NO_HEX_CONVERSION)
  set(upper 0)
  set(found 0)
  set(hx "[0-9a-fA-F]")
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if(NOT line MATCHES "^:(${hx}${hx})(${hx}${hx}${hx}${hx})(${hx}${hx})(${hx}*)$")
      continue()
    endif()
    math(EXPR len "0x${CMAKE_MATCH_1}")
    math(EXPR addr "0x${CMAKE_MATCH_2}")
    math(EXPR type "0x${CMAKE_MATCH_3}")
    set(data "${CMAKE_MATCH_4}")
    if(type EQUAL 4)
      string(SUBSTRING "${data}" 0 4 u)
      math(EXPR upper "0x${u}")
    elseif(type EQUAL 1)
      break()
    elseif(type EQUAL 0)
      math(EXPR start "(${upper} << 16) + ${addr}")
      math(EXPR end "${start} + ${len}")
      foreach(w IN LISTS wanted)
        if(w GREATER_EQUAL start AND w LESS end AND "${b${w}}" STREQUAL "")
          math(EXPR at "(${w} - ${start}) * 2")
          string(SUBSTRING "${data}" ${at} 2 byte)
          string(TOLOWER "${byte}" byte)
          set(b${w} "${byte}")
          math(EXPR found "${found} + 1")
        endif()
      endforeach()
      if(found EQUAL 4)
        break()
      endif()
    endif()
  endforeach()
  foreach(w IN LISTS wanted)
    set(b${w} "${b${w}}" PARENT_SCOPE)
  endforeach()
endfunction()

# The rows of the product table as "product,model,resource id" (the end row
# left out), read from its source so that the table stays the one place
# that names them.
file(READ "${TABLE}" table_text)
string(REGEX MATCHALL "\\{([0-9]+), \"([^\"]*)\", ([0-9]+), [0-9]+, \"" table_rows
       "${table_text}")
set(rows_checked "")
foreach(r IN LISTS table_rows)
  string(REGEX MATCH "\\{([0-9]+), \"([^\"]*)\", ([0-9]+)," _ "${r}")
  if(NOT CMAKE_MATCH_1 EQUAL 0)
    list(APPEND rows_checked "${CMAKE_MATCH_1},${CMAKE_MATCH_2},${CMAKE_MATCH_3}")
  endif()
endforeach()
if(NOT rows_checked)
  message(FATAL_ERROR "bootimages: no product rows found in ${TABLE}")
endif()

file(GLOB files "${IN_DIR}/*.hex")
list(SORT files)

set(test_images 0)
foreach(row IN LISTS rows_checked)
  string(REPLACE "," ";" row "${row}")
  list(GET row 0 product)
  list(GET row 1 model)
  list(GET row 2 id)
  set(f "${IN_DIR}/${id}.hex")
  if(NOT EXISTS "${f}")
    message(FATAL_ERROR "bootimages: ${f} is missing: the product table's row "
            "${product} (${model}) names the bootloader image ${id}")
  endif()
  qv_image_words("${f}")
  if(b6144 STREQUAL "" OR b6145 STREQUAL "")
    message(FATAL_ERROR "bootimages: ${f} holds no product code at unit "
            "0xC00 (HEX byte address 0x1800)")
  endif()
  math(EXPR code "0x${b6145}${b6144}")
  if(NOT code EQUAL product)
    message(FATAL_ERROR "bootimages: ${f} carries the product code ${code} at "
            "unit 0xC00, but its row of the product table is ${product} "
            "(${model}): this image belongs to another product")
  endif()
  if(b6152 STREQUAL "42" AND b6153 STREQUAL "4c")
    set(test_images 1)
  endif()
endforeach()
if(test_images AND REAL_IMAGES)
  message(WARNING "bootimages: images in ${IN_DIR} carry the test marker "
          "\"BL\" at unit 0xC04: the program is built as one with test "
          "bootloader images")
endif()
if(test_images)
  set(are_test "true")
else()
  set(are_test "false")
endif()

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

set(text "// Generated from the bootloader images (<id>.hex) by embed.cmake. Do not edit.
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

bool EmbeddedBootImagesAreTest() { return ${are_test}; }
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
