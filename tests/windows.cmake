# The tests of the Windows build (a cross build with the mingw-w64
# toolchain): GoogleTest built with the same toolchain from Debian's
# sources, and every test program run under wine (the toolchain's
# CMAKE_CROSSCOMPILING_EMULATOR) in a wine prefix of this build tree,
# without a display (the console's test on a pseudo-terminal). The
# programs are those whose code and tests need no POSIX call (no
# pseudo-terminal, fork or signal), and every DIR/*_win_test.cpp, the
# Windows pieces' own tests. The command line's end-to-end scenarios run
# against the Windows program from the Linux build's tests instead
# (QUORVEL_TEST_FLASH, tests/support/flash_command.h).
set(QV_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH
    "GoogleTest's sources (Debian's googletest package)")
if(NOT EXISTS ${QV_GOOGLETEST_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "GoogleTest's sources are missing in ${QV_GOOGLETEST_SOURCE} "
                      "(scripts/setup windows installs them)")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(${QV_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

add_library(qv_testsupport STATIC support/fakes.cpp)
target_include_directories(qv_testsupport PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/support)
target_link_libraries(qv_testsupport PUBLIC qv_output)

set(qv_test_defs
  QV_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  QV_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/data"
  QV_BINARY_DIR="${PROJECT_BINARY_DIR}")

# The prefix is made (once) and its server started by the first test, and
# the server ended by the last, whatever ctest runs in between.
set(qv_wine_prefix ${PROJECT_BINARY_DIR}/wineprefix)
set(qv_wine_env WINEPREFIX=${qv_wine_prefix} WINEDEBUG=-all
    "WINEDLLOVERRIDES=mscoree,mshtml=")
add_test(NAME windows.WineServerStarted
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/wine/prefix.sh start ${qv_wine_prefix})
add_test(NAME windows.WineServerEnded
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/wine/prefix.sh stop ${qv_wine_prefix})
set_tests_properties(windows.WineServerStarted PROPERTIES
  FIXTURES_SETUP wine LABELS windows TIMEOUT 600)
set_tests_properties(windows.WineServerEnded PROPERTIES
  FIXTURES_CLEANUP wine LABELS windows)

# qv_windows_tests(DIR TESTS name... LIBS lib...): DIR/NAME_test.cpp for
# each name, and every DIR/*_win_test.cpp, each one test program and one
# ctest test (a start of wine costs about a second: one a program, not one
# a case).
function(qv_windows_tests dir)
  cmake_parse_arguments(A "" "" "TESTS;LIBS" ${ARGN})
  file(GLOB files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*_win_test.cpp)
  foreach(n IN LISTS A_TESTS)
    list(APPEND files ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/${n}_test.cpp)
  endforeach()
  foreach(f IN LISTS files)
    get_filename_component(n ${f} NAME_WE)
    set(t ${dir}_${n})
    add_executable(${t} ${f})
    target_link_libraries(${t} PRIVATE ${A_LIBS} qv_testsupport gtest_main gmock)
    target_compile_definitions(${t} PRIVATE ${qv_test_defs})
    if(n STREQUAL "console_line_win_test")
      # It needs a console with a screen buffer: a window of wine's needs a
      # display, a pseudo-terminal does not (on_console.sh).
      add_test(NAME ${dir}.${n}
        COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/wine/on_console.sh
                ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${t}>)
    else()
      add_test(NAME ${dir}.${n} COMMAND ${t})
    endif()
    set_tests_properties(${dir}.${n} PROPERTIES
      LABELS "windows;${dir}" FIXTURES_REQUIRED wine TIMEOUT 300
      ENVIRONMENT "${qv_wine_env};QUORVEL_TEST_BOOTLOADERS=1")
  endforeach()
endfunction()

qv_windows_tests(output LIBS qv_output)
qv_windows_tests(serial LIBS qv_serial)
qv_windows_tests(target TESTS device_table families row_image
                 LIBS qv_target qv_families)
qv_windows_tests(pic TESTS pic_protocol pic_image LIBS qv_pic)
qv_windows_tests(sam TESTS sam_image LIBS qv_sam)
qv_windows_tests(download
  TESTS handshake hex_check product_table program_start reply_waits
  LIBS quorvel_core)
qv_windows_tests(cli TESTS default_port tray_lines
                 LIBS qv_cli_console quorvel_core qv_version)

# The dialog's icon (cmake/WindowsIcon.cmake, made by src/ui_win): nine
# images, 48, 32 and 16 pixels in 16 colours, 256 colours and true colour,
# each with its mask (icotool; no wine).
add_test(NAME windows.Icon
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/scripts/windows_icon.sh
          ${PROJECT_BINARY_DIR}/src/ui_win/quorvel-fwupdate.ico)
set_tests_properties(windows.Icon PROPERTIES LABELS windows)

# The zip and the installer that scripts/package-windows makes from this
# tree (scripts/test windows makes them before the tests): the zip unpacked
# and its program run; the installer run silently in the prefix, its
# programs run, then uninstalled (tests/scripts/windows_packages.sh).
add_test(NAME windows.Packages
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/scripts/windows_packages.sh
          ${PROJECT_BINARY_DIR} ${PROJECT_VERSION})
set_tests_properties(windows.Packages PROPERTIES
  LABELS "windows;packages" FIXTURES_REQUIRED wine TIMEOUT 300
  ENVIRONMENT "${qv_wine_env}")

# The desktop program's dialogs (src/ui_win), each test program carrying the
# program's resources (its dialog templates, icon and manifest), run on the
# prefix's display (on_display.sh), one at a time: they share its mouse and
# keyboard (xdotool). The virtual target's logic runs in the tests' process
# (its pseudo-terminal server is Linux's).
add_library(qv_vtarget_core STATIC
  ${PROJECT_SOURCE_DIR}/tools/vtarget/target.cpp
  ${PROJECT_SOURCE_DIR}/tools/vtarget/inprocess_channel.cpp
  ${PROJECT_SOURCE_DIR}/tools/vtarget/options.cpp)
target_include_directories(qv_vtarget_core PUBLIC ${PROJECT_SOURCE_DIR}/tools/vtarget)
target_link_libraries(qv_vtarget_core PUBLIC qv_target qv_serial Threads::Threads
                      PRIVATE CLI11::CLI11 qv_version)
add_library(qv_ui_win_testsupport STATIC ui_win/dialog_driver.cpp)
target_include_directories(qv_ui_win_testsupport PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/ui_win)
target_link_libraries(qv_ui_win_testsupport PUBLIC qv_ui_win qv_testsupport gtest)
set(qv_ui_win_rc ${PROJECT_BINARY_DIR}/src/ui_win/quorvel-fwupdate.rc)
set_source_files_properties(${qv_ui_win_rc} PROPERTIES
  OBJECT_DEPENDS "${PROJECT_BINARY_DIR}/src/ui_win/quorvel-fwupdate.ico;${PROJECT_SOURCE_DIR}/src/ui_win/quorvel-fwupdate.manifest")
file(GLOB qv_ui_win_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/ui_win/*_win_test.cpp)
foreach(f IN LISTS qv_ui_win_tests)
  get_filename_component(n ${f} NAME_WE)
  set(t ui_win_${n})
  add_executable(${t} ${f} ${qv_ui_win_rc})
  add_dependencies(${t} quorvel_fwupdate_icon)  # the icon the resources take
  target_include_directories(${t} PRIVATE ${PROJECT_SOURCE_DIR}/src/ui_win)
  target_link_libraries(${t} PRIVATE qv_ui_win_testsupport qv_vtarget_core gtest_main gmock)
  target_compile_definitions(${t} PRIVATE ${qv_test_defs})
  add_test(NAME ui_win.${n}
    COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/wine/on_display.sh ${qv_wine_prefix}
            ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${t}>)
  set_tests_properties(ui_win.${n} PROPERTIES
    LABELS "windows;ui_win" FIXTURES_REQUIRED wine TIMEOUT 900
    RESOURCE_LOCK wine_display
    ENVIRONMENT "${qv_wine_env};QUORVEL_TEST_BOOTLOADERS=1")
endforeach()

# The program as a person uses it: quorvel-fwupdate.exe under wine, its
# path field typed into and Program clicked (xdotool), the virtual target
# on a pseudo-terminal as COM4; the unit must hold what the Linux command
# line writes. The virtual target and that command line are the Linux
# build's (scripts/test windows builds it first).
set(QV_LINUX_BUILD_DIR ${PROJECT_SOURCE_DIR}/build/default CACHE PATH
    "The Linux build whose quorvel-vtarget and quorvel-flash the Windows dialog's download test uses")
add_test(NAME ui_win.DownloadTypedAndClicked
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/scripts/windows_dialog_download.sh
          $<TARGET_FILE:quorvel-fwupdate> ${qv_wine_prefix}
          ${QV_LINUX_BUILD_DIR}/tools/vtarget/quorvel-vtarget
          ${QV_LINUX_BUILD_DIR}/src/cli/quorvel-flash
          ${PROJECT_SOURCE_DIR}/examples/sample-pic.bin)
set_tests_properties(ui_win.DownloadTypedAndClicked PROPERTIES
  LABELS "windows;ui_win" FIXTURES_REQUIRED wine TIMEOUT 300
  RESOURCE_LOCK wine_display)
