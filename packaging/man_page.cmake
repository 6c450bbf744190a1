# One manual page from a program's --help, compressed:
#   cmake -DHELP2MAN=... -DEXE=program -DNAME="what it is" -DINCLUDE=page.h2m
#         -DOUT=page.1.gz -DVERSION=2.1 -DSOURCE_DATE_EPOCH=seconds -P man_page.cmake
# The page's date is SOURCE_DATE_EPOCH's (help2man reads it), and gzip -n
# keeps no name or time, so one release's pages are the same from any build.
get_filename_component(page "${OUT}" NAME_WLE)  # page.1
get_filename_component(dir "${OUT}" DIRECTORY)
set(ENV{SOURCE_DATE_EPOCH} "${SOURCE_DATE_EPOCH}")
# Neither the user's language nor a display changes the page.
set(ENV{LC_ALL} C.UTF-8)
set(ENV{QT_QPA_PLATFORM} offscreen)
execute_process(
  COMMAND "${HELP2MAN}" --no-info --no-discard-stderr --section=1
          "--version-string=${VERSION}"
          "--name=${NAME}" "--include=${INCLUDE}" "--output=${dir}/${page}" "${EXE}"
  RESULT_VARIABLE status ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "help2man failed for ${EXE}: ${err}")
endif()
execute_process(COMMAND gzip -9n -f "${dir}/${page}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip failed for ${dir}/${page}")
endif()
