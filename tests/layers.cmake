# The include arrows between the product's folders run one way: a file
# includes headers of its own folder and of folders below it, never above.
#
#   cli/, python/          the programs: the command line, the Python module
#   api/, include/zubo/    the public interface
#   stream/                the resumable streams: restoring and compressing piece by piece
#   container/             the two operations, the header, the restorer's choice of passes
#   decoder/               the decoding engine: tokens from the bit stream, replayed into bytes
#   lz/, huff/             the two stages: they never include each other
#   tokens/                the token stream between the stages
#   common/                failure record, site codes, byte I/O, threads
#
# The public header includes nothing of ours: it is installed alone.
# Tests, benchmarks and fuzzers stand above everything and are not read.
#
#   cmake -DSOURCE_DIR=<tree> -P tests/layers.cmake
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "usage: cmake -DSOURCE_DIR=<tree> -P layers.cmake")
endif()

set(rank_cli 7)
set(rank_python 7)
set(rank_api 6)
set(rank_include 6)
set(rank_stream 5)
set(rank_container 4)
set(rank_decoder 3)
set(rank_lz 2)
set(rank_huff 2)
set(rank_tokens 1)
set(rank_common 0)
set(folders cli python api include stream container decoder lz huff tokens common)

set(globs)
foreach(folder IN LISTS folders)
  list(APPEND globs "${SOURCE_DIR}/${folder}/*.h" "${SOURCE_DIR}/${folder}/*.cpp")
endforeach()
file(GLOB_RECURSE files RELATIVE "${SOURCE_DIR}" ${globs})
list(SORT files)

set(wrong 0)
foreach(file IN LISTS files)
  string(REGEX MATCH "^[^/]+" from "${file}")
  file(STRINGS "${SOURCE_DIR}/${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]+)[>\"].*" "\\1" target "${line}")
    string(REGEX MATCH "^[^/]+" to "${target}")
    if(to STREQUAL target)
      continue()  # no folder: a standard or system header
    endif()
    if(to STREQUAL "zubo")
      set(to include)  # "zubo/zubo.h" is include/zubo/zubo.h
    endif()
    if(NOT DEFINED rank_${to})
      continue()  # a folder of the platform, such as sys/
    endif()
    set(why "")
    if(from STREQUAL "include")
      set(why "the public header includes nothing of ours")
    elseif(rank_${to} GREATER rank_${from})
      set(why "${to}/ stands above ${from}/")
    elseif(rank_${to} EQUAL rank_${from} AND NOT to STREQUAL from AND NOT rank_${to} EQUAL rank_api)
      set(why "${from}/ and ${to}/ never include each other")
    endif()
    if(why)
      message("${file}: includes ${target}: ${why}")
      math(EXPR wrong "${wrong} + 1")
    endif()
  endforeach()
endforeach()

list(LENGTH files read)
if(read EQUAL 0)
  message(FATAL_ERROR "no source files under ${SOURCE_DIR}")
endif()
if(wrong GREATER 0)
  message(FATAL_ERROR "${wrong} includes run against the layers (of ${read} files read)")
endif()
message("every include of ${read} files runs down the layers")
