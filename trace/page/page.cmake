# The replay page's sources (HTML, CSS, JavaScript) become one generated C++
# source at build time, so that tracetree carries the page inside itself and
# the sources stay real files that editors, linters and browsers read.
#
# Included from the trace folder's CMakeLists.txt; adds the generated source
# to the tracemodel library.

set(PAGE_DIR ${CMAKE_CURRENT_LIST_DIR})
# The scripts in the order they run: each one uses only the ones before it.
set(PAGE_SCRIPTS
  ${PAGE_DIR}/data.js
  ${PAGE_DIR}/looks.js
  ${PAGE_DIR}/rows.js
  ${PAGE_DIR}/timeline.js
  ${PAGE_DIR}/panes.js
  ${PAGE_DIR}/main.js)
set(PAGE_ASSETS ${CMAKE_CURRENT_BINARY_DIR}/generated/page_assets.cpp)

add_custom_command(
  OUTPUT ${PAGE_ASSETS}
  COMMAND ${CMAKE_COMMAND}
          -DHTML=${PAGE_DIR}/page.html
          -DCSS=${PAGE_DIR}/page.css
          "-DSCRIPTS=${PAGE_SCRIPTS}"
          -DOUT=${PAGE_ASSETS}
          -P ${PAGE_DIR}/embed.cmake
  DEPENDS ${PAGE_DIR}/page.html ${PAGE_DIR}/page.css ${PAGE_SCRIPTS} ${PAGE_DIR}/embed.cmake
  COMMENT "Embedding the replay page"
  VERBATIM)

target_sources(tracemodel PRIVATE ${PAGE_DIR}/page.cpp ${PAGE_ASSETS})
