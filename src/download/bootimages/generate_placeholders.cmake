# Writes the seven placeholder bootloader images <id>.hex into this folder.
#
#   cmake -P src/download/bootimages/generate_placeholders.cmake
#
# The real bootloader builds are not part of this source tree. Until they are
# dropped in (see docs/bootloader-images.md), these deterministic images stand
# in for them. Each is Intel HEX in the form the PIC reader takes (CR LF,
# lower-case data records, one type 04 record with upper address 0, the end
# record ":00000001FF"):
#   - a two-instruction record at address 0 (GOTO 0xC00);
#   - program memory from unit 0xC00 (HEX byte address 0x1800) upward:
#       0xC00  the row's product code  (HEX bytes lo hi 00 00)
#       0xC02  the version 2500        (HEX "c4090000")
#       0xC04  the marker "BL"         (HEX "424c0000"): the virtual target
#              takes an image with this marker for a bootloader and adopts
#              the version word at 0xC02 as its boot version after a restart
#     then filler instructions (upper byte 00) from a fixed generator, up to
#     the image's length.
# Running the script again gives byte-identical files.

cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED OUT_DIR)
  get_filename_component(OUT_DIR "${CMAKE_CURRENT_LIST_DIR}" ABSOLUTE)
endif()

# resource id, product code, filler instructions (sets the image length,
# 42,009 to 47,126 bytes)
set(images
  "143,13500,3728"
  "155,13600,4180"
  "157,13560,3812"
  "158,13610,3904"
  "159,13550,3996"
  "160,13650,4088"
  "161,13670,4140")

include(${CMAKE_CURRENT_LIST_DIR}/../../../cmake/IntelHex.cmake)

foreach(entry IN LISTS images)
  string(REPLACE "," ";" entry "${entry}")
  list(GET entry 0 id)
  list(GET entry 1 product)
  list(GET entry 2 fillers)

  set(text "")
  hex_record(0 4 "0;0" r)
  string(APPEND text "${r}")
  # GOTO 0xC00: 0x040C00, 0x000000 (HEX bytes d0 d1 d2 00 each).
  hex_record(0 0 "0;12;4;0;0;0;0;0" r)
  string(APPEND text "${r}")

  math(EXPR plo "${product} & 255")
  math(EXPR phi "(${product} >> 8) & 255")
  # 0xC00 product code, 0xC02 version 2500, 0xC04 "BL", then the filler;
  # records of four instructions (16 bytes).
  set(chunk "${plo};${phi};0;0;196;9;0;0;66;76;0;0")
  set(used 12)
  set(state ${id})
  set(address 6144)  # 0x1800
  set(done 0)
  while(done LESS fillers)
    # A fixed linear congruential generator (mod 2^24) makes the filler.
    math(EXPR state "(${state} * 1103515 + 12345) & 16777215")
    math(EXPR b0 "${state} & 255")
    math(EXPR b1 "(${state} >> 8) & 255")
    math(EXPR b2 "(${state} >> 16) & 255")
    list(APPEND chunk ${b0} ${b1} ${b2} 0)
    math(EXPR used "${used} + 4")
    math(EXPR done "${done} + 1")
    if(used EQUAL 16 OR done EQUAL fillers)
      hex_record(${address} 0 "${chunk}" r)
      string(APPEND text "${r}")
      math(EXPR address "${address} + 16")
      set(chunk "")
      set(used 0)
    endif()
  endwhile()
  string(APPEND text ":00000001FF\r\n")

  file(WRITE "${OUT_DIR}/${id}.hex" "${text}")
  string(LENGTH "${text}" len)
  message(STATUS "${id}.hex: product ${product}, ${len} bytes")
endforeach()
