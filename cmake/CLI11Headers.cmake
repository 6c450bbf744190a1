# CLI11 is header-only, and Debian ships it for the build machine only. A
# cross build takes those headers without the build machine's include
# folder (which would put its C library's headers before the target's): a
# folder of the build tree holds a link to the CLI folder alone, and a
# config file there gives every find_package(CLI11) of the tree the target.
find_path(QV_HOST_CLI11_INCLUDE CLI/CLI.hpp
          PATHS /usr/include /usr/local/include NO_CMAKE_FIND_ROOT_PATH NO_DEFAULT_PATH)
if(NOT QV_HOST_CLI11_INCLUDE)
  message(FATAL_ERROR "CLI11's headers not found (install libcli11-dev)")
endif()
set(qv_cli11_dir ${CMAKE_BINARY_DIR}/host-headers/cli11)
file(MAKE_DIRECTORY ${qv_cli11_dir}/include)
file(CREATE_LINK ${QV_HOST_CLI11_INCLUDE}/CLI ${qv_cli11_dir}/include/CLI SYMBOLIC)
file(WRITE ${qv_cli11_dir}/CLI11Config.cmake
"if(NOT TARGET CLI11::CLI11)
  add_library(CLI11::CLI11 INTERFACE IMPORTED GLOBAL)
  set_target_properties(CLI11::CLI11 PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES \"${qv_cli11_dir}/include\")
endif()
set(CLI11_FOUND TRUE)
")
set(CLI11_DIR ${qv_cli11_dir} CACHE PATH "CLI11's config (the build machine's headers)" FORCE)
