# Turns files into a C++ source with a table of (path, bytes), so the program reads no data
# file at run time. Run as:
#   cmake -DBASE=<folder> -DFILES=<a|b|c> -DOUTPUT=<.cpp> -DFUNCTION=<name> -DHEADER=<header> -P embed_files.cmake
# Paths in the table are relative to BASE with a leading "/"; an entry "file>name" is served
# as "/name" instead. The output depends on the inputs
# alone, so builds stay reproducible.
foreach(arg BASE FILES OUTPUT FUNCTION HEADER)
  if(NOT DEFINED ${arg})
    message(FATAL_ERROR "embed_files: ${arg} is not set")
  endif()
endforeach()

string(REPLACE "|" ";" files "${FILES}")
list(SORT files)
set(arrays "")
set(rows "")
set(i 0)
foreach(entry IN LISTS files)
  if(entry MATCHES "^(.*)>(.*)$")
    set(f "${CMAKE_MATCH_1}")
    set(rel "${CMAKE_MATCH_2}")
  else()
    set(f "${entry}")
    file(RELATIVE_PATH rel "${BASE}" "${f}")
  endif()
  file(READ "${f}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  # Keep lines short enough for editors and diff tools.
  string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){32})" "\\1\n" bytes "${bytes}")
  string(APPEND arrays "alignas(8) const char ${FUNCTION}_file${i}[] = {${bytes}'\\0'};\n")
  string(APPEND rows "      {\"/${rel}\", {${FUNCTION}_file${i}, ${size}}},\n")
  math(EXPR i "${i} + 1")
endforeach()

file(WRITE "${OUTPUT}.tmp" "// Generated at build time by embed_files.cmake. Do not edit.
#include \"${HEADER}\"

namespace tavrel {

namespace {
${arrays}}  // namespace

std::span<const EmbeddedFile> ${FUNCTION}() {
  static const EmbeddedFile files[] = {
${rows}      {{}, {}}};
  return {files, sizeof files / sizeof files[0] - 1};
}

}  // namespace tavrel
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
