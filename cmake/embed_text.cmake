# Turns a text file into a C++ source whose function returns the file's bytes, so the program
# reads no data file at run time. Run as:
#   cmake -DINPUT=<text file> -DOUTPUT=<.cpp> -DFUNCTION=<name> -DHEADER=<header> -P embed_text.cmake
# The output depends on the input alone, so builds stay reproducible.
foreach(arg INPUT OUTPUT FUNCTION HEADER)
  if(NOT DEFINED ${arg})
    message(FATAL_ERROR "embed_text: ${arg} is not set")
  endif()
endforeach()

file(READ "${INPUT}" content)
set(delim "tavrel_embed")
# A raw string keeps the bytes as they are, except that a carriage return may be folded by the
# compiler and the closing sequence would end the literal early: refuse both.
string(FIND "${content}" ")${delim}\"" closing)
string(FIND "${content}" "\r" cr)
if(NOT closing EQUAL -1 OR NOT cr EQUAL -1)
  message(FATAL_ERROR "embed_text: ${INPUT} holds a carriage return or the closing sequence")
endif()

file(WRITE "${OUTPUT}" "// Generated at build time from ${FUNCTION}'s text file. Do not edit.
#include \"${HEADER}\"

namespace tavrel {

std::string_view ${FUNCTION}() {
  static constexpr char text[] = R\"${delim}(${content})${delim}\";
  return {text, sizeof text - 1};
}

}  // namespace tavrel
")
