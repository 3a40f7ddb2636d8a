# Builds the web interface and writes the sources that carry it inside the program.
# Inputs: WEB_DIR (the web/ sources), NPM, DIST_DIR (build output), GEN_DIR (generated sources),
# STAMP (touched when everything is up to date).
#
# npm ci runs only when node_modules was not installed from the current lock file. The
# generated .S and .cpp are rewritten only when their text changes; each file's SHA-256 stands in
# the .S, so that new bytes under an unchanged name still reassemble it.

cmake_minimum_required(VERSION 3.25)

function(run)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${WEB_DIR} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "web interface: '${ARGN}' failed (${rc})")
  endif()
endfunction()

set(lock ${WEB_DIR}/package-lock.json)
set(installed ${WEB_DIR}/node_modules/.velmora-installed-lock.json)
set(fresh FALSE)
if(EXISTS ${installed})
  file(SHA256 ${lock} want)
  file(SHA256 ${installed} have)
  if(want STREQUAL have)
    set(fresh TRUE)
  endif()
endif()
if(NOT fresh)
  run(${NPM} ci --no-audit --no-fund)
  file(COPY_FILE ${lock} ${installed})
endif()

run(${NPM} run build -- --outDir ${DIST_DIR} --emptyOutDir --logLevel warn)

file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${DIST_DIR} ${DIST_DIR}/*)
list(SORT files)
if(NOT "index.html" IN_LIST files)
  message(FATAL_ERROR "web interface: the build wrote no index.html to ${DIST_DIR}")
endif()

set(asm "/* Generated from the web build; do not edit. */\n")
string(APPEND asm "  .section .rodata.velmora_web,\"a\",@progbits\n")
set(decls "")
set(rows "")
set(i 0)
foreach(f ${files})
  set(path ${DIST_DIR}/${f})
  file(SIZE ${path} size)
  file(SHA256 ${path} sum)
  set(sym velmora_web_file_${i})
  string(APPEND asm "/* dist/${f} ${sum} */\n")
  string(APPEND asm "  .balign 16\n  .global ${sym}\n  .hidden ${sym}\n  .type ${sym}, @object\n")
  string(APPEND asm "${sym}:\n  .incbin \"${path}\"\n  .byte 0\n  .size ${sym}, . - ${sym}\n")
  string(APPEND decls "extern const char ${sym}[];\n")
  string(APPEND rows "    {\"dist/${f}\", std::string_view(${sym}, ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND asm "  .section .note.GNU-stack,\"\",@progbits\n")

set(cpp "// Generated from the web build; do not edit.\n#include \"server/web/spa/dist.hpp\"\n\n")
string(APPEND cpp "extern \"C\" {\n${decls}}\n\n")
string(APPEND cpp "namespace velmora::server::web::spa {\nnamespace {\n\nconst File kFiles[] = {\n${rows}};\n\n")
string(APPEND cpp "}  // namespace\n\nstd::span<const File> Dist() { return kFiles; }\n\n}  // namespace velmora::server::web::spa\n")

file(MAKE_DIRECTORY ${GEN_DIR})
foreach(pair "dist_files.S;asm" "dist_files.cpp;cpp")
  list(GET pair 0 name)
  list(GET pair 1 var)
  file(WRITE ${GEN_DIR}/${name}.tmp "${${var}}")
  file(COPY_FILE ${GEN_DIR}/${name}.tmp ${GEN_DIR}/${name} ONLY_IF_DIFFERENT)
  file(REMOVE ${GEN_DIR}/${name}.tmp)
endforeach()
file(TOUCH ${STAMP})
