# The README's first C++ block is the library's example, and its first C
# block the C interface's.  The test suite and the install check build
# exactly that text, so the README cannot drift from what compiles.
#
# As a script: cmake -DREADME=README.md -DOUT=example.cpp [-DLANG=c] -P ReadmeExample.cmake

# lang: the block's tag, cpp (the default) or c.
function(zubo_readme_example readme out)
  set(lang cpp)
  if(ARGC GREATER 2)
    set(lang "${ARGV2}")
  endif()
  file(READ "${readme}" text)
  string(FIND "${text}" "```${lang}\n" start)
  if(start EQUAL -1)
    message(FATAL_ERROR "${readme} has no ```${lang} block")
  endif()
  string(LENGTH "```${lang}\n" tag_length)
  math(EXPR start "${start} + ${tag_length}")
  string(SUBSTRING "${text}" ${start} -1 text)
  string(FIND "${text}" "\n```" end)
  if(end EQUAL -1)
    message(FATAL_ERROR "the first ```${lang} block of ${readme} is not closed")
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
  zubo_readme_example("${README}" "${OUT}" "${LANG}")
endif()
