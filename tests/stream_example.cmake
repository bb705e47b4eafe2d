# The README's stream example, run as a filter: it compresses a file to the
# bytes of the file's reference compressed form, and nothing to the 10
# bytes of the format's empty file, and restores both; a file cut short and
# one with a byte behind its stream fail.
#
#   cmake -DEXAMPLE=readme_c_stream_example -DCORPUS=tests/corpus -DWORK=dir -P tests/stream_example.cmake
file(WRITE "${WORK}/empty" "")
file(STRINGS "${CORPUS}/SHA256SUMS" sums REGEX " alice29\\.txt\\.zb$")
string(REGEX MATCH "^[0-9a-f]+" alice_sum "${sums}")
foreach(name alice29.txt empty)
  if(name STREQUAL "empty")
    set(input "${WORK}/empty")
  else()
    set(input "${CORPUS}/${name}")
  endif()
  execute_process(COMMAND "${EXAMPLE}" INPUT_FILE "${input}" OUTPUT_FILE "${WORK}/${name}.zb"
    RESULT_VARIABLE status ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "compressing ${name} ended with ${status}: ${err}")
  endif()
  if(name STREQUAL "empty")
    file(READ "${WORK}/${name}.zb" packed HEX)
    if(NOT packed STREQUAL "00000000000000000104")
      message(FATAL_ERROR "nothing compressed to ${packed}, not to the format's empty file")
    endif()
  else()
    file(SHA256 "${WORK}/${name}.zb" sum)
    if(NOT sum STREQUAL alice_sum)
      message(FATAL_ERROR "${name} compressed to bytes other than its reference compressed form")
    endif()
  endif()
  execute_process(COMMAND "${EXAMPLE}" -d INPUT_FILE "${WORK}/${name}.zb" OUTPUT_FILE "${WORK}/${name}.out"
    RESULT_VARIABLE status ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "restoring ${name} ended with ${status}: ${err}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files "${input}" "${WORK}/${name}.out" RESULT_VARIABLE differ)
  if(differ)
    message(FATAL_ERROR "${name} did not restore to itself")
  endif()
endforeach()
# A file cut short fails with the library's text on standard error.
execute_process(COMMAND head -c 2000 "${WORK}/alice29.txt.zb" COMMAND "${EXAMPLE}" -d RESULT_VARIABLE status
  OUTPUT_QUIET ERROR_VARIABLE err)
if(status EQUAL 0 OR NOT err MATCHES "^lzh_dec error\\(  0:  185\\)")
  message(FATAL_ERROR "a cut file ended with ${status}: ${err}")
endif()
# A stream with a byte behind it restores, then fails rather than drop the byte.
file(WRITE "${WORK}/alice29.txt.zb.behind" "x")
execute_process(COMMAND cat "${WORK}/alice29.txt.zb" "${WORK}/alice29.txt.zb.behind" COMMAND "${EXAMPLE}" -d
  RESULT_VARIABLE status OUTPUT_FILE "${WORK}/alice29.txt.behind.out" ERROR_VARIABLE err)
if(status EQUAL 0 OR NOT err STREQUAL "bytes follow the compressed stream\n")
  message(FATAL_ERROR "a stream with a byte behind it ended with ${status}: ${err}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files "${CORPUS}/alice29.txt" "${WORK}/alice29.txt.behind.out"
  RESULT_VARIABLE differ)
if(differ)
  message(FATAL_ERROR "the stream before the byte behind it did not restore")
endif()
message(STATUS "the stream example compresses to the reference bytes and restores")
