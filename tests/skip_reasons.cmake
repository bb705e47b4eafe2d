# Prints why each test of the last CTest run was skipped: CTest itself
# says only that it was.  Run by CTest after the tests (CTestCustom.cmake in
# the build folder names it); it reads the run's log, where a skipped
# GoogleTest test left its reason between its "Skipped" line and its
# "[  SKIPPED ]" line.  While CTest still runs, the run's log is LOG.tmp
# (LOG itself holds the run before, until CTest renames the new one over
# it), so that one is read where it exists.
#
#   cmake -DLOG=build/release/Testing/Temporary/LastTest.log -P tests/skip_reasons.cmake
if(EXISTS "${LOG}.tmp")
  set(LOG "${LOG}.tmp")
elseif(NOT EXISTS "${LOG}")
  return()
endif()
file(STRINGS "${LOG}" lines)
set(name "")
set(reason "")
set(in_reason FALSE)
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9]+/[0-9]+ Testing: (.*)$")
    set(name "${CMAKE_MATCH_1}")
    set(reason "")
    set(in_reason FALSE)
  elseif(line MATCHES ": Skipped$")
    set(in_reason TRUE)
  elseif(in_reason)
    if(line STREQUAL "" OR line MATCHES "^\\[  SKIPPED \\]")
      set(in_reason FALSE)
    elseif(reason STREQUAL "")
      set(reason "${line}")
    else()
      string(APPEND reason " ${line}")
    endif()
  elseif(line MATCHES "^Skip regular expression found in output")
    if(reason STREQUAL "")
      set(reason "(no reason given)")
    endif()
    string(REGEX REPLACE "^skipped: " "" reason "${reason}")
    message(STATUS "skipped ${name}: ${reason}")
  endif()
endforeach()
