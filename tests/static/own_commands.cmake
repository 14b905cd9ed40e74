# Writes OUT, a compile database with a command of its own for every
# source, from the build's COMMANDS. Where the build compiles sources in
# batches (a unity build), COMMANDS names only each batch's generated file,
# which includes the batch's sources; each source gets that batch's
# command, its flags being the same for every source of the batch, so
# that the checks read it alone, as a file of its own.
file(READ ${COMMANDS} json)
string(JSON count LENGTH "${json}")
math(EXPR last "${count} - 1")
set(body "")
set(sep "")
set(sources 0)
foreach(i RANGE ${last})
  string(JSON entry GET "${json}" ${i})
  string(JSON file GET "${json}" ${i} file)
  # The sources the entry compiles: a batch's, or the file itself.
  set(members ${file})
  if(file MATCHES "/Unity/unity_[0-9]+_(cxx|c)\\.(cxx|c)$")
    file(STRINGS ${file} includes REGEX "^#include \"")
    list(TRANSFORM includes REPLACE "^#include \"([^\"]+)\".*" "\\1" OUTPUT_VARIABLE members)
  endif()
  foreach(source ${members})
    # A path with a quote or a backslash would need escaping in JSON: no
    # source of the suite's has one.
    if(source MATCHES "[\"\\\\]")
      message(FATAL_ERROR "${file}: a source path that JSON would need escaped: ${source}")
    endif()
    string(REPLACE "${file}" "${source}" own "${entry}")
    string(APPEND body "${sep}${own}")
    set(sep ",\n")
    math(EXPR sources "${sources} + 1")
  endforeach()
endforeach()
file(WRITE ${OUT}.part "[\n${body}\n]\n")
# Whole or not at all, for a check that reads it while it is written.
file(RENAME ${OUT}.part ${OUT})
message(STATUS "${sources} sources, each with its own command, in ${OUT}")
