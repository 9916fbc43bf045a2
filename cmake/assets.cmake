# marlune_embed_assets(name DIR folder FUNCTION fn [DEPENDS file ...] [QUALITY q])
# Library marlune_<name> with `platform::AssetTable fn()`: every file of the folder Brotli-compressed
# with its script hashes, generated at build time by marlune_assetgen. DEPENDS names what makes
# the folder (for example the front-end build's stamp file).
function(marlune_embed_assets name)
  cmake_parse_arguments(ARG "" "DIR;FUNCTION;QUALITY" "DEPENDS" ${ARGN})
  if(NOT ARG_QUALITY)
    set(ARG_QUALITY 11)
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${name}_generated.cpp)
  # A folder made during the build is tracked through DEPENDS; a source folder by its files.
  set(files)
  if(NOT ARG_DEPENDS)
    file(GLOB_RECURSE files CONFIGURE_DEPENDS ${ARG_DIR}/*)
  endif()
  add_custom_command(OUTPUT ${out}
    COMMAND marlune_assetgen ${ARG_DIR} ${out} ${ARG_FUNCTION} ${ARG_QUALITY}
    DEPENDS marlune_assetgen ${files} ${ARG_DEPENDS}
    COMMENT "Embedding the assets of ${ARG_DIR}"
    VERBATIM)
  marlune_add_library(${name} SOURCES ${out} DEPS shell)
endfunction()
