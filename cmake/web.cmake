# The web interface: `npm ci && npm run build` in web/, then its files are embedded into
# velmora_core through a generated assembler file (.incbin) and a table of names and sizes.

find_program(VELMORA_NODE node)
find_program(VELMORA_NPM npm)
if(NOT VELMORA_NODE OR NOT VELMORA_NPM)
  message(FATAL_ERROR
    "node and npm are needed to build the web interface (Node.js 20.19 or newer); "
    "scripts/install-deps installs what is missing.")
endif()
execute_process(COMMAND ${VELMORA_NODE} --version OUTPUT_VARIABLE node_version
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE node_rc)
string(REGEX REPLACE "^v" "" node_version "${node_version}")
if(NOT node_rc EQUAL 0 OR node_version VERSION_LESS 20.19)
  message(FATAL_ERROR "the web interface's build needs Node.js 20.19 or newer; found '${node_version}' at ${VELMORA_NODE}")
endif()

set(VELMORA_WEB_DIR ${CMAKE_SOURCE_DIR}/web)
set(VELMORA_WEB_DIST ${CMAKE_BINARY_DIR}/web/dist)
set(VELMORA_WEB_GEN ${CMAKE_BINARY_DIR}/generated/web)
file(GLOB_RECURSE VELMORA_WEB_SOURCES CONFIGURE_DEPENDS
     ${VELMORA_WEB_DIR}/src/* ${VELMORA_WEB_DIR}/public/*)
list(APPEND VELMORA_WEB_SOURCES
     ${VELMORA_WEB_DIR}/index.html ${VELMORA_WEB_DIR}/vite.config.js
     ${VELMORA_WEB_DIR}/package.json ${VELMORA_WEB_DIR}/package-lock.json)

add_custom_command(
  OUTPUT ${VELMORA_WEB_GEN}/web.stamp
  BYPRODUCTS ${VELMORA_WEB_GEN}/dist_files.S ${VELMORA_WEB_GEN}/dist_files.cpp
  COMMAND ${CMAKE_COMMAND} -DWEB_DIR=${VELMORA_WEB_DIR} -DNPM=${VELMORA_NPM}
          -DDIST_DIR=${VELMORA_WEB_DIST} -DGEN_DIR=${VELMORA_WEB_GEN}
          -DSTAMP=${VELMORA_WEB_GEN}/web.stamp -P ${CMAKE_SOURCE_DIR}/cmake/web_build.cmake
  DEPENDS ${VELMORA_WEB_SOURCES} ${CMAKE_SOURCE_DIR}/cmake/web_build.cmake
  COMMENT "Building the web interface"
  VERBATIM)
add_custom_target(velmora_web DEPENDS ${VELMORA_WEB_GEN}/web.stamp)

target_sources(velmora_core PRIVATE ${VELMORA_WEB_GEN}/dist_files.S ${VELMORA_WEB_GEN}/dist_files.cpp)
