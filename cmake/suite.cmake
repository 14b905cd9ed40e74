# Build rules shared by every program of the suite.

# The assertions of the programs are part of what they show, so no build
# type may switch them off: take NDEBUG out of every configuration's flags
# and undefine it again on the command line of every program.
foreach(config "" _DEBUG _RELEASE _RELWITHDEBINFO _MINSIZEREL)
  string(REPLACE "-DNDEBUG" "" CMAKE_CXX_FLAGS${config} "${CMAKE_CXX_FLAGS${config}}")
  string(REPLACE "-DNDEBUG" "" CMAKE_C_FLAGS${config} "${CMAKE_C_FLAGS${config}}")
endforeach()

set(SUITE_WARNINGS -Wall -Wextra -Werror)

# Sanitizers for the programs and the libraries they are made of (not for
# the test support, which the programs load or run beside them):
# "address,undefined" in the asan preset. Any report ends the program, so a
# test sees it as a failure.
#
# The sanitized build is compiled at -O1 -g (below), and without the
# variable tracking of optimised code: the debugging information keeps
# every type, function, line and variable, and a report's stack names each
# function, file and line as before; a debugger loses only where a variable
# moves between registers. Instrumented code is two to three times as
# costly to compile, and that tracking was a quarter of it (the tracer's
# sources, measured one by one).
set(SUITE_SANITIZE "" CACHE STRING "Sanitizers to build the programs with, e.g. address,undefined")
if(SUITE_SANITIZE)
  set(SUITE_SANITIZE_FLAGS -fsanitize=${SUITE_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  # At -O1, which AddressSanitizer's documentation names as the level for a
  # reasonable speed: every check is still made (the sanitizers instrument
  # each access and each operation whatever the level), and the
  # instrumented sources, which are what the sanitized build spends its
  # time on, compile about a third faster than at -O2 (chrome.cpp 17.2 s to
  # 12.3 s).
  set(SUITE_SANITIZE_COMPILE_FLAGS ${SUITE_SANITIZE_FLAGS} -fno-var-tracking -O1)
endif()

# Batches: the tracer's and the tests' sources compiled a few to a unit
# (CMake's unity build), because each one spends most of its compile on the
# same instantiations of nlohmann's JSON and GoogleTest's templates, made and
# optimised again in every unit that uses them (measured: 131 of the 167
# symbols of story_marks.cpp's object are nlohmann's). A batch makes them
# once. Each source still reads as a file of its own, and the static checks
# read each one alone (tests/static). SUITE_UNITY=OFF compiles every source
# alone, for an edit loop that rebuilds one file at a time.
option(SUITE_UNITY "Compile the tracer's and the tests' sources in batches" ON)
set(SUITE_UNITY_BATCH 8 CACHE STRING "Sources in one batch of a unity build")
# suite_unity(TARGETS...): the targets' sources compiled in batches.
function(suite_unity)
  if(SUITE_UNITY)
    set_target_properties(${ARGN} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${SUITE_UNITY_BATCH})
  endif()
endfunction()

# suite_library(NAME SOURCES...)
# A static library of a program's own code, built as the programs are: with
# their warnings and assertions, and sanitized in a sanitized build, where
# whatever links it (the program, its tests) links the runtimes too.
function(suite_library name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${SUITE_WARNINGS} -UNDEBUG)
  if(SUITE_SANITIZE)
    target_compile_options(${name} PRIVATE ${SUITE_SANITIZE_COMPILE_FLAGS})
    target_link_options(${name} INTERFACE ${SUITE_SANITIZE_FLAGS})
  endif()
endfunction()

# One 32-bit program is part of the suite; find out now whether the
# toolchain can make it, rather than half-way through the build.
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS -m32)
set(CMAKE_REQUIRED_LINK_OPTIONS -m32)
check_cxx_source_compiles("#include <cstdio>\nint main() { return std::printf(\"\"); }"
                          SUITE_HAVE_M32)
unset(CMAKE_REQUIRED_FLAGS)
unset(CMAKE_REQUIRED_LINK_OPTIONS)
if(NOT SUITE_HAVE_M32)
  message(FATAL_ERROR
    "The 32-bit C++ toolchain (g++ -m32) is missing; it builds forktree-pidtable.\n"
    "Install it with: apt-get install g++-multilib")
endif()

include(GNUInstallDirs)

# killer is installed apart from the commands: the relay programs start it
# as ./killer from their working directory, and a program of that name has
# no business in a shared command folder.
set(SUITE_KILLER_DIR ${CMAKE_INSTALL_LIBEXECDIR}/proc-visible)

# suite_program(NAME SOURCES... [M32] [LIBS libs...])
# A deliverable: one executable in the suite's program folder.
function(suite_program name)
  cmake_parse_arguments(P "M32" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${P_SOURCES} ${P_UNPARSED_ARGUMENTS})
  target_compile_options(${name} PRIVATE ${SUITE_WARNINGS} -UNDEBUG)
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  if(P_M32)
    target_compile_options(${name} PRIVATE -m32)
    target_link_options(${name} PRIVATE -m32)
  endif()
  if(SUITE_SANITIZE)
    target_compile_options(${name} PRIVATE ${SUITE_SANITIZE_COMPILE_FLAGS})
    target_link_options(${name} PRIVATE ${SUITE_SANITIZE_FLAGS})
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/sanitizer_options.cpp)
  endif()
  if(P_LIBS)
    target_link_libraries(${name} PRIVATE ${P_LIBS})
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${SUITE_BIN_DIR})
  set_property(GLOBAL APPEND PROPERTY SUITE_PROGRAMS ${name})
  if(name STREQUAL "killer")
    install(TARGETS ${name} RUNTIME DESTINATION ${SUITE_KILLER_DIR})
  else()
    install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
  suite_shipped(${name})
endfunction()

# suite_shipped(TARGETS...): targets whose files the package holds, beside
# every install() of them: the target `shipped` (CMakeLists.txt) is all
# that the package needs built.
function(suite_shipped)
  set_property(GLOBAL APPEND PROPERTY SUITE_SHIPPED ${ARGN})
endfunction()
