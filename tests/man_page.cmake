# A man page as a reader gets it: man renders it without a single warning
# from the formatter, and the rendered page holds every line the program can
# print (zubo.1), the way it is called and its sections (zb.1), or every
# function and macro the C header declares (zubo.3, given HEADER).
#
#   cmake -DMAN=/usr/bin/man -DPAGE=docs/zubo.1 -P tests/man_page.cmake
#   cmake -DMAN=/usr/bin/man -DPAGE=docs/zubo.3 -DHEADER=include/zubo/c.h -P tests/man_page.cmake
execute_process(COMMAND ${CMAKE_COMMAND} -E env MANWIDTH=80 ${MAN} --warnings -l ${PAGE}
  RESULT_VARIABLE status OUTPUT_VARIABLE page ERROR_VARIABLE warnings)
if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
  message(FATAL_ERROR "man -l ${PAGE} ended with ${status}:\n${warnings}")
endif()
get_filename_component(page_name ${PAGE} NAME)
if(DEFINED HEADER)
  file(STRINGS ${HEADER} declarations REGEX "(ZUBO_API .*zubo_[a-z_]+\\(|#define ZUBO_[A-Z_]+ )")
  set(expected "EXAMPLES")
  foreach(declaration IN LISTS declarations)
    string(REGEX MATCH "(zubo_[a-z_]+)\\(|#define (ZUBO_[A-Z_]+)" name "${declaration}")
    list(APPEND expected "${CMAKE_MATCH_1}${CMAKE_MATCH_2}")
  endforeach()
elseif(page_name STREQUAL "zb.1")
  set(expected
    "zb [option]... [file]..."
    "unzb [option]... [file]..."
    "zbcat [option]... [file]..."
    "EXIT STATUS"
    "DIAGNOSTICS"
    "tar -I zb -cf docs.tar.zb docs"
    "EXAMPLES")
else()
  set(expected
    "zubo <e(ncode)|d(ecode)> <infile> <outfile>"
    "fopen error[text]"
    "ok length=N"
    "lzh_enc error(EEE:SSSSS)"
    "lzh_dec error(EEE:SSSSS)"
    "EXIT STATUS"
    "SITE CODES"
    "EXAMPLES")
endif()
foreach(line IN LISTS expected)
  string(FIND "${page}" "${line}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the rendered page lacks \"${line}\"")
  endif()
endforeach()
