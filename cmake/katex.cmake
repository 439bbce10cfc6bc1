# KaTeX as published (node_modules/katex/dist, pinned by package-lock.json), copied beside the page
# (frontend/vendor/katex, not committed) so that the build embeds it. Only files that changed are
# copied, so an unchanged tree does not make the build embed the page again.
#
# Run by the build when it is configured (include) and by scripts/setup (cmake -P). Without
# node_modules/katex a complete copy already in place is kept; with neither the build stops: a page
# embedded without KaTeX would show formulas as their source.
if(NOT DEFINED ORVEL_SOURCE_ROOT)
  get_filename_component(ORVEL_SOURCE_ROOT "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
endif()
set(ORVEL_KATEX_DIST ${ORVEL_SOURCE_ROOT}/node_modules/katex/dist)
set(ORVEL_KATEX_VENDOR ${ORVEL_SOURCE_ROOT}/frontend/vendor/katex)

if(EXISTS ${ORVEL_KATEX_DIST}/katex.min.js)
  file(MAKE_DIRECTORY ${ORVEL_KATEX_VENDOR}/fonts)
  foreach(name katex.min.js katex.min.css README.md)
    file(COPY_FILE ${ORVEL_KATEX_DIST}/${name} ${ORVEL_KATEX_VENDOR}/${name} ONLY_IF_DIFFERENT)
  endforeach()
  file(GLOB ORVEL_KATEX_FONTS ${ORVEL_KATEX_DIST}/fonts/*.woff2)
  foreach(font IN LISTS ORVEL_KATEX_FONTS)
    get_filename_component(name ${font} NAME)
    file(COPY_FILE ${font} ${ORVEL_KATEX_VENDOR}/fonts/${name} ONLY_IF_DIFFERENT)
  endforeach()
  if(CMAKE_SCRIPT_MODE_FILE STREQUAL "")
    # A new KaTeX (npm ci after a change of package-lock.json) configures the build again.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ORVEL_KATEX_DIST}/katex.min.js)
  endif()
else()
  file(GLOB ORVEL_KATEX_FONTS ${ORVEL_KATEX_VENDOR}/fonts/*.woff2)
  if(NOT EXISTS ${ORVEL_KATEX_VENDOR}/katex.min.js OR NOT EXISTS ${ORVEL_KATEX_VENDOR}/katex.min.css
     OR NOT ORVEL_KATEX_FONTS)
    message(FATAL_ERROR
      "KaTeX introuvable : ni node_modules/katex ni une copie complète dans frontend/vendor/katex.\n"
      "Lancez scripts/setup (ou npm ci) avant de construire : la page embarquée sans KaTeX "
      "n’afficherait pas les formules.")
  endif()
endif()
