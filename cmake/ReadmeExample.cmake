# The README's first C++ block is the library's example.  The test suite and
# the install check build exactly that text, so the README cannot drift from
# what compiles.
#
# As a script: cmake -DREADME=README.md -DOUT=example.cpp -P ReadmeExample.cmake

function(zubo_readme_example readme out)
  file(READ "${readme}" text)
  string(FIND "${text}" "```cpp\n" start)
  if(start EQUAL -1)
    message(FATAL_ERROR "${readme} has no ```cpp block")
  endif()
  math(EXPR start "${start} + 7")
  string(SUBSTRING "${text}" ${start} -1 text)
  string(FIND "${text}" "\n```" end)
  if(end EQUAL -1)
    message(FATAL_ERROR "the first ```cpp block of ${readme} is not closed")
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
  zubo_readme_example("${README}" "${OUT}")
endif()
