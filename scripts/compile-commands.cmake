# Turns the compile databases of build directories into one shell command
# a line, for syntax-check.sh: "c" or "c++", a tab, then the command that
# compiles the source in its directory. Each source once, though the
# builds compile some more than once (the static and the shared library);
# sources no build compiles (the install tests' client programs) get a
# plain command with the library's header and the project's standards.
#
# Usage: cmake "-DBUILD_DIRS=DIR;..." -DOUTPUT=FILE -P compile-commands.cmake
cmake_minimum_required(VERSION 3.20)

function(shell_quote out text)
  string(REPLACE "'" "'\\''" text "${text}")
  set(${out} "'${text}'" PARENT_SCOPE)
endfunction()

function(language_of out file)
  if(file MATCHES "\\.c$")
    set(${out} c PARENT_SCOPE)
  else()
    set(${out} c++ PARENT_SCOPE)
  endif()
endfunction()

list(GET BUILD_DIRS 0 first)
file(STRINGS "${first}/CMakeCache.txt" cache REGEX
  "^(CMAKE_HOME_DIRECTORY|CMAKE_C_COMPILER|CMAKE_CXX_COMPILER):")
foreach(entry IN LISTS cache)
  string(REGEX REPLACE "^([A-Z_]+):[A-Z]+=(.*)$" "\\1;\\2" pair "${entry}")
  list(GET pair 0 name)
  list(GET pair 1 value)
  set(${name} "${value}")
endforeach()

set(lines "")
set(seen "")
foreach(build_dir IN LISTS BUILD_DIRS)
  file(READ "${build_dir}/compile_commands.json" database)
  string(JSON count LENGTH "${database}")
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    string(JSON file GET "${database}" ${i} file)
    string(JSON dir GET "${database}" ${i} directory)
    string(JSON command GET "${database}" ${i} command)
    # Only the project's own sources (not a GoogleTest built alongside).
    file(RELATIVE_PATH relative "${CMAKE_HOME_DIRECTORY}" "${file}")
    if(relative MATCHES "^\\.\\./" OR file IN_LIST seen)
      continue()
    endif()
    list(APPEND seen "${file}")
    language_of(language "${file}")
    shell_quote(dir "${dir}")
    string(APPEND lines "${language}\tcd ${dir} && ${command}\n")
  endforeach()
endforeach()

file(GLOB_RECURSE sources
  "${CMAKE_HOME_DIRECTORY}/lib/*.c" "${CMAKE_HOME_DIRECTORY}/lib/*.cc"
  "${CMAKE_HOME_DIRECTORY}/cli/*.c" "${CMAKE_HOME_DIRECTORY}/cli/*.cc"
  "${CMAKE_HOME_DIRECTORY}/duzed-sim/*.c" "${CMAKE_HOME_DIRECTORY}/duzed-sim/*.cc"
  "${CMAKE_HOME_DIRECTORY}/tests/*.c" "${CMAKE_HOME_DIRECTORY}/tests/*.cc"
  "${CMAKE_HOME_DIRECTORY}/fuzz/*.c" "${CMAKE_HOME_DIRECTORY}/fuzz/*.cc"
  "${CMAKE_HOME_DIRECTORY}/bench/*.c" "${CMAKE_HOME_DIRECTORY}/bench/*.cc")
shell_quote(include "${CMAKE_HOME_DIRECTORY}/lib")
foreach(file IN LISTS sources)
  if(file IN_LIST seen)
    continue()
  endif()
  language_of(language "${file}")
  if(language STREQUAL c)
    set(compile "${CMAKE_C_COMPILER} -std=c11")
  else()
    set(compile "${CMAKE_CXX_COMPILER} -std=c++20")
  endif()
  shell_quote(file "${file}")
  string(APPEND lines
    "${language}\t${compile} -Wall -Wextra -I${include} -c ${file}\n")
endforeach()
file(WRITE "${OUTPUT}" "${lines}")
