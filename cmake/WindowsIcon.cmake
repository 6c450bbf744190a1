# A Windows program's icon (.ico), rendered from its SVG at build time by
# Debian's tools: rsvg-convert (librsvg2-bin) draws each size, ImageMagick's
# convert reduces the palette images' colours, icotool (icoutils) packs the
# images into the file.
#
#   qv_windows_icon(OUTPUT <ico path> SVG <svg path>)
#
# adds the custom command that makes OUTPUT; a target must depend on it.
# For a program whose .rc names the icon in an ICON statement: list OUTPUT
# among the program's sources (it is then made before the .rc is compiled),
# and give the .rc the source property OBJECT_DEPENDS OUTPUT (windres's
# dependency file names the #included files only, not the icon: without
# it a changed icon leaves the program with the old one).
#
# The icon holds nine images: 48, 32 and 16 pixels square, each in 16
# colours (4 bits a pixel), in 256 colours (8 bits) and in true colour with
# alpha (32 bits; the system takes these on any screen of today). Every image
# carries its transparency mask, from the drawing's alpha cut at one half;
# the 32-bit images keep their soft edges in the alpha channel as well.
# The palette images' colours are chosen for each image (adaptive
# palettes, which an icon's bitmap carries itself), without dithering:
# a dithered 16-pixel image is noise.
#
# The images stay beside OUTPUT, in OUTPUT.images/, to look at.

function(qv_windows_icon)
  cmake_parse_arguments(A "" "OUTPUT;SVG" "" ${ARGN})
  if(NOT A_OUTPUT OR NOT A_SVG OR A_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "qv_windows_icon(OUTPUT <ico> SVG <svg>): got '${ARGN}'")
  endif()
  find_program(QV_RSVG_CONVERT rsvg-convert)
  # Debian 12's ImageMagick 6 program, or its alternatives link.
  find_program(QV_IMAGEMAGICK_CONVERT NAMES convert-im6.q16 convert)
  find_program(QV_ICOTOOL icotool)
  foreach(tool QV_RSVG_CONVERT QV_IMAGEMAGICK_CONVERT QV_ICOTOOL)
    if(NOT ${tool})
      message(FATAL_ERROR "the Windows icon needs rsvg-convert, convert and icotool "
                          "(scripts/setup windows installs them: librsvg2-bin, "
                          "imagemagick, icoutils)")
    endif()
  endforeach()

  set(images ${A_OUTPUT}.images)
  set(commands COMMAND ${CMAKE_COMMAND} -E make_directory ${images})
  # icotool's --bit-depth is the least depth of the files after it: a
  # palette image of more colours than its depth holds would become a
  # deeper one, with a warning only (tests/scripts/windows_icon.sh fails).
  set(pack_4 --bit-depth=4)
  set(pack_8 --bit-depth=8)
  set(pack_32 --bit-depth=32)
  foreach(size 48 32 16)
    set(rgba ${images}/${size}x${size}x32.png)
    list(APPEND commands COMMAND ${QV_RSVG_CONVERT}
         --width=${size} --height=${size} --output=${rgba} ${A_SVG})
    list(APPEND pack_32 ${rgba})
    foreach(depth 4 8)
      math(EXPR colours "1 << ${depth}")
      set(indexed ${images}/${size}x${size}x${depth}.png)
      # The alpha cut to opaque or transparent (the mask); the colours
      # reduced over RGB alone (the transparent pixels, black, count as
      # one of them), then the mask put back.
      list(APPEND commands COMMAND ${QV_IMAGEMAGICK_CONVERT} ${rgba}
           -channel A -threshold 50% +channel
           -alpha off +dither -colors ${colours} -alpha on
           PNG32:${indexed})
      list(APPEND pack_${depth} ${indexed})
    endforeach()
  endforeach()
  list(APPEND commands COMMAND ${QV_ICOTOOL} --create --icon --output=${A_OUTPUT}
       ${pack_4} ${pack_8} ${pack_32})

  get_filename_component(name ${A_OUTPUT} NAME)
  add_custom_command(OUTPUT ${A_OUTPUT}
    ${commands}
    DEPENDS ${A_SVG} ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
    COMMENT "Rendering the icon ${name} from its SVG"
    VERBATIM)
endfunction()
