# The build's check of the bootloader images against the product table
# (src/download/bootimages/embed.cmake), run on folders made from the
# placeholders: a swapped image and a missing one fail with a line naming
# them; images without the test marker make a build without test images.
#   cmake -DSRC=<source dir> -DWORK=<scratch folder> -P bootimages_check.cmake
cmake_minimum_required(VERSION 3.25)

set(images ${SRC}/src/download/bootimages)
set(out ${WORK}/embedded.cpp)

# Runs embed.cmake on `dir`; sets rc, err and, on success, are_test.
function(embed dir)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DIN_DIR=${dir} -DOUT=${out}
            -DTABLE=${SRC}/src/download/product_table.cpp -DREAL_IMAGES=1
            -P ${images}/embed.cmake
    RESULT_VARIABLE r ERROR_VARIABLE e OUTPUT_QUIET)
  set(rc ${r} PARENT_SCOPE)
  string(REGEX REPLACE "[ \n]+" " " e "${e}")
  set(err "${e}" PARENT_SCOPE)
  set(are_test "" PARENT_SCOPE)
  if(r EQUAL 0)
    file(STRINGS ${out} line REGEX "EmbeddedBootImagesAreTest")
    set(are_test "${line}" PARENT_SCOPE)
  endif()
endfunction()

function(fresh dir)
  file(REMOVE_RECURSE ${dir})
  file(MAKE_DIRECTORY ${dir})
  file(GLOB hex ${images}/*.hex)
  file(COPY ${hex} DESTINATION ${dir})
endfunction()

# The placeholders: accepted, and test images.
embed(${images})
if(NOT rc EQUAL 0 OR NOT are_test MATCHES "return true")
  message(FATAL_ERROR "placeholders not embedded as test images: ${err} ${are_test}")
endif()

# UNIT_B's image under UNIT_A's id.
fresh(${WORK}/swapped)
file(COPY_FILE ${images}/155.hex ${WORK}/swapped/143.hex)
embed(${WORK}/swapped)
if(rc EQUAL 0 OR NOT err MATCHES "143.hex carries the product code 13600 at unit 0xC00, but its row of the product table is 13500 \\(UNIT_A\\)")
  message(FATAL_ERROR "a swapped image: rc ${rc}, ${err}")
endif()

# A row without its image.
fresh(${WORK}/missing)
file(REMOVE ${WORK}/missing/161.hex)
embed(${WORK}/missing)
if(rc EQUAL 0 OR NOT err MATCHES "161.hex is missing: the product table's row 13670 \\(UNIT_D\\)")
  message(FATAL_ERROR "a missing image: rc ${rc}, ${err}")
endif()

# Without the marker "BL" at unit 0xC04: no test images.
fresh(${WORK}/unmarked)
file(GLOB hex ${WORK}/unmarked/*.hex)
foreach(f IN LISTS hex)
  file(READ ${f} text)
  string(REPLACE "c4090000424c0000" "c409000000000000" text "${text}")
  file(WRITE ${f} "${text}")
endforeach()
embed(${WORK}/unmarked)
if(NOT rc EQUAL 0 OR NOT are_test MATCHES "return false")
  message(FATAL_ERROR "unmarked images: rc ${rc}, ${err} ${are_test}")
endif()
