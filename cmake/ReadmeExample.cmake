# The README's first C++ block is the library's example, its first C block
# the C interface's, and its second C block the streams'.  The test suite
# and the install check build exactly that text, so the README cannot drift
# from what compiles.
#
# As a script: cmake -DREADME=README.md -DOUT=example.cpp [-DLANG=c] [-DINDEX=2] -P ReadmeExample.cmake

# lang: the block's tag, cpp (the default) or c; index: which block of that
# tag, counted from 1 (the default).
function(zubo_readme_example readme out)
  set(lang cpp)
  if(ARGC GREATER 2)
    set(lang "${ARGV2}")
  endif()
  set(index 1)
  if(ARGC GREATER 3)
    set(index "${ARGV3}")
  endif()
  file(READ "${readme}" text)
  string(LENGTH "```${lang}\n" tag_length)
  foreach(block RANGE 1 ${index})
    string(FIND "${text}" "```${lang}\n" start)
    if(start EQUAL -1)
      message(FATAL_ERROR "${readme} has no ```${lang} block number ${index}")
    endif()
    math(EXPR start "${start} + ${tag_length}")
    string(SUBSTRING "${text}" ${start} -1 text)
  endforeach()
  string(FIND "${text}" "\n```" end)
  if(end EQUAL -1)
    message(FATAL_ERROR "```${lang} block number ${index} of ${readme} is not closed")
  endif()
  math(EXPR end "${end} + 1")
  string(SUBSTRING "${text}" 0 ${end} code)
  # Rewritten only when the block changed, so that nothing rebuilds needlessly.
  file(WRITE "${out}.new" "${code}")
  file(COPY_FILE "${out}.new" "${out}" ONLY_IF_DIFFERENT)
  file(REMOVE "${out}.new")
  if(NOT CMAKE_SCRIPT_MODE_FILE)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${readme}")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT DEFINED LANG)
    set(LANG cpp)
  endif()
  if(NOT DEFINED INDEX)
    set(INDEX 1)
  endif()
  zubo_readme_example("${README}" "${OUT}" "${LANG}" "${INDEX}")
endif()
