# Writes the Intel HEX text of a sample firmware image.
#
#   cmake -DKIND=pic -DOUT=file.hex [-DPRODUCT=13500] [-DAPP_VERSION=2500]
#         [-DFLAG=1] [-DINSTRUCTIONS=1536] -P gen_firmware.cmake
#   cmake -DKIND=sam -DOUT=file.hex [-DFLASH_BYTES=4096] -P gen_firmware.cmake
#
# PIC (word-addressed, unit = HEX byte address / 2):
#   unit 0       reset vector GOTO 0x200 (the target keeps its own)
#   unit 0xC00   product code       (HEX bytes lo hi 00 00)
#   unit 0xC02   application version (HEX bytes lo hi FF 00; the byte FF is
#                00 when FLAG is 1, 01 when it is 0)
#   unit 0xC04.. INSTRUCTIONS filler instructions (upper byte 00)
#   EEPROM       sixteen words at unit 0x7FF000
#   config       registers 0..7 at unit 0xF80000
# S3F8 (byte-addressed): FLASH_BYTES of flash from 0, 128 bytes of EEPROM at
# 0x10000 and the four fuse bytes at 0x20000.
# The filler comes from a fixed generator: the same arguments give the same
# file.
cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED KIND OR NOT DEFINED OUT)
  message(FATAL_ERROR "usage: cmake -DKIND=pic|sam -DOUT=file.hex -P gen_firmware.cmake")
endif()
if(NOT DEFINED PRODUCT)
  set(PRODUCT 13500)
endif()
if(NOT DEFINED APP_VERSION)
  set(APP_VERSION 2500)
endif()
if(NOT DEFINED FLAG)
  set(FLAG 1)
endif()
if(NOT DEFINED INSTRUCTIONS)
  set(INSTRUCTIONS 1536)
endif()
if(NOT DEFINED FLASH_BYTES)
  set(FLASH_BYTES 4096)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/../cmake/IntelHex.cmake)

# Appends one record (CR LF) to the variable `text` of the caller.
macro(emit address type bytes)
  hex_record(${address} ${type} "${bytes}" _line)
  string(APPEND text "${_line}")
endmacro()

set(text "")
set(state 7)

if(KIND STREQUAL "pic")
  emit(0 4 "0;0")
  emit(0 0 "0;2;4;0;0;0;0;0")
  math(EXPR plo "${PRODUCT} & 255")
  math(EXPR phi "(${PRODUCT} >> 8) & 255")
  math(EXPR vlo "${APP_VERSION} & 255")
  math(EXPR vhi "(${APP_VERSION} >> 8) & 255")
  if(FLAG)
    set(vflag 0)
  else()
    set(vflag 1)
  endif()
  set(chunk "${plo};${phi};0;0;${vlo};${vhi};${vflag};0")
  set(used 8)
  set(address 6144)  # unit 0xC00
  set(done 0)
  while(done LESS INSTRUCTIONS)
    math(EXPR state "(${state} * 1103515 + 12345) & 16777215")
    math(EXPR b0 "${state} & 255")
    math(EXPR b1 "(${state} >> 8) & 255")
    math(EXPR b2 "(${state} >> 16) & 255")
    list(APPEND chunk ${b0} ${b1} ${b2} 0)
    math(EXPR used "${used} + 4")
    math(EXPR done "${done} + 1")
    if(used EQUAL 16 OR done EQUAL INSTRUCTIONS)
      emit(${address} 0 "${chunk}")
      math(EXPR address "${address} + 16")
      set(chunk "")
      set(used 0)
    endif()
  endwhile()
  # Data EEPROM: unit 0x7FF000 is HEX byte address 0xFFE000; a word takes
  # two units (its two bytes, then two the row ignores).
  emit(0 4 "0;255")
  foreach(base 57344 57360 57376 57392)
    math(EXPR w "${base} & 255")
    emit(${base} 0 "${w};17;0;0;${w};34;0;0;${w};51;0;0;${w};68;0;0")
  endforeach()
  # Configuration registers 0..7 at unit 0xF80000 (HEX 0x1F00000).
  emit(0 4 "1;240")
  emit(0 0 "207;0;0;0;199;0;0;0;135;0;0;0;231;0;0;0")
  emit(16 0 "223;0;0;0;195;0;0;0;255;0;0;0;255;0;0;0")
elseif(KIND STREQUAL "sam")
  set(address 0)
  while(address LESS FLASH_BYTES)
    set(chunk "")
    foreach(i RANGE 1 16)
      math(EXPR state "(${state} * 1103515 + 12345) & 16777215")
      math(EXPR b "(${state} >> 8) & 255")
      list(APPEND chunk ${b})
    endforeach()
    emit(${address} 0 "${chunk}")
    math(EXPR address "${address} + 16")
  endwhile()
  emit(0 4 "0;1")
  foreach(base 0 16 32 48 64 80 96 112)
    emit(${base} 0 "1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;${base}")
  endforeach()
  emit(0 4 "0;2")
  emit(0 0 "165;90;255;127")
else()
  message(FATAL_ERROR "KIND must be pic or sam")
endif()
string(APPEND text ":00000001FF\r\n")
file(WRITE "${OUT}" "${text}")
