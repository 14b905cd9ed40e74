# Writes OUT, a compile database with a command of its own for every
# source, from the build's COMMANDS. Where the build compiles sources in
# batches (a unity build), COMMANDS names only each batch's generated file,
# which includes the batch's sources; each source gets that batch's
# command, its flags being the same for every source of the batch, so
# that the checks read it alone, as a file of its own.
#
# Where a command includes a header that the build precompiles (CMake's
# cmake_pch.hxx, beside GCC's .gch), clang cannot read GCC's file and would
# parse the whole header again for every source: nlohmann's JSON, about a
# second of each tracer source's check. So, for the sources in the folders
# CHECKED (',' between them), CLANG makes one clang precompiled header per
# set of flags, of a copy of that header in a folder of OUT's, and the
# command includes the copy, which clang's driver then reads from the .pch
# beside it. The checks see the same declarations as before; a .pch made
# with other flags than a source's stops its check with an error rather
# than pass unread.
string(REPLACE "," ";" checked_dirs "${CHECKED}")
get_filename_component(out_dir ${OUT} DIRECTORY)
set(pch_root ${out_dir}/pch)
file(REMOVE_RECURSE ${pch_root})

# clang_pch(COMMAND HEADER FILE VAR): VAR is the copy of HEADER that
# COMMAND's flags (without its output, its source FILE and the include of
# HEADER) have a clang .pch of; the .pch is made once per set of flags.
function(clang_pch command header file var)
  string(REPLACE " -include ${header} " " " flags "${command}")
  string(REPLACE " ${file}" " " flags "${flags}")
  string(REGEX REPLACE " -o [^ ]+" " " flags "${flags}")
  string(REGEX REPLACE " -c( |$)" " " flags "${flags}")
  string(SHA1 key "${flags}")
  string(SUBSTRING ${key} 0 12 key)
  set(copy ${pch_root}/${key}/cmake_pch.hxx)
  set(${var} ${copy} PARENT_SCOPE)
  if(EXISTS ${copy}.pch)
    return()
  endif()
  separate_arguments(args UNIX_COMMAND "${flags}")
  # The compiler: clang in its place.
  list(REMOVE_AT args 0)
  file(MAKE_DIRECTORY ${pch_root}/${key})
  file(COPY_FILE ${header} ${copy})
  # The header is CMake's, marked a system header, which clang only warns
  # of in a file it reads first.
  execute_process(COMMAND ${CLANG} ${args} -Wno-pragma-system-header-outside-header
                          -x c++-header ${copy} -o ${copy}.pch.part
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${CLANG} could not precompile ${header} with the flags of ${file}")
  endif()
  # Whole or not at all, as the database below.
  file(RENAME ${copy}.pch.part ${copy}.pch)
  message(STATUS "clang's precompiled ${header}, for the flags of ${file}: ${copy}.pch")
endfunction()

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
  # A clang precompiled header only for the sources that are checked (in
  # CHECKED, folders), and not for the command that makes GCC's own, which
  # compiles the header itself.
  set(pch_copy "")
  string(JSON command GET "${json}" ${i} command)
  set(checked FALSE)
  foreach(dir ${checked_dirs})
    set(inside ${members})
    list(FILTER inside INCLUDE REGEX "^${dir}/")
    if(inside)
      set(checked TRUE)
    endif()
  endforeach()
  if(checked AND NOT command MATCHES " -x c\\+\\+-header "
     AND command MATCHES " -include ([^ ]+/cmake_pch\\.hxx) ")
    set(pch ${CMAKE_MATCH_1})
    clang_pch("${command}" "${pch}" "${file}" pch_copy)
  endif()
  foreach(source ${members})
    # A path with a quote or a backslash would need escaping in JSON: no
    # source of the suite's has one.
    if(source MATCHES "[\"\\\\]")
      message(FATAL_ERROR "${file}: a source path that JSON would need escaped: ${source}")
    endif()
    string(REPLACE "${file}" "${source}" own "${entry}")
    if(pch_copy)
      string(REPLACE "-include ${pch} " "-include ${pch_copy} " own "${own}")
    endif()
    string(APPEND body "${sep}${own}")
    set(sep ",\n")
    math(EXPR sources "${sources} + 1")
  endforeach()
endforeach()
file(WRITE ${OUT}.part "[\n${body}\n]\n")
# Whole or not at all, for a check that reads it while it is written.
file(RENAME ${OUT}.part ${OUT})
message(STATUS "${sources} sources, each with its own command, in ${OUT}")
