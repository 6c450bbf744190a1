# Removes what the last `cmake --install` of this build wrote, as its
# install_manifest.txt lists it, and nothing else: the folders stay, as
# other programs may share them. The manifest names the files without the
# DESTDIR they were installed under: give the same DESTDIR here.
#   [DESTDIR=...] cmake -DMANIFEST=<build>/install_manifest.txt -P uninstall.cmake
if(NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "nothing to uninstall: ${MANIFEST} does not exist (install from this build first)")
endif()
file(STRINGS "${MANIFEST}" files)
set(kept 0)
foreach(listed IN LISTS files)
  set(f "$ENV{DESTDIR}${listed}")
  if(EXISTS "${f}" OR IS_SYMLINK "${f}")
    message(STATUS "Uninstalling: ${f}")
    file(REMOVE "${f}")
    if(EXISTS "${f}" OR IS_SYMLINK "${f}")
      message(WARNING "could not remove ${f}")
      math(EXPR kept "${kept} + 1")
    endif()
  else()
    message(STATUS "Not installed: ${f}")
  endif()
endforeach()
if(kept GREATER 0)
  message(FATAL_ERROR "${kept} installed files could not be removed (root rights?)")
endif()
