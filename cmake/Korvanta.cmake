# Rules shared by every build of the codec (Linux, fuzz, Windows).

# The library version, read from include/korvanta/version.h.
function(korvanta_read_version out root)
  file(STRINGS ${root}/include/korvanta/version.h line REGEX "#define KORVANTA_VERSION \"")
  string(REGEX REPLACE ".*\"([0-9.]+)\".*" "\\1" version "${line}")
  set(${out} ${version} PARENT_SCOPE)
endfunction()

# Every source of the codec core.
set(KORVANTA_CODEC_DIRS coding imagefile codec)
function(korvanta_codec_sources out root)
  set(srcs)
  foreach(dir ${KORVANTA_CODEC_DIRS})
    file(GLOB s CONFIGURE_DEPENDS ${root}/${dir}/*.cpp)
    list(APPEND srcs ${s})
  endforeach()
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()
