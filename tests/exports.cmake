# The shared library exports the C interface (zubo_*) and nothing else but
# what the linker itself defines: no C++ name, which would tie a program to
# the build of the C++ standard library the library was compiled with, no
# internal name and no copy of a standard-library template, which another
# library would then share or clash with.  The names are read as the linker
# sees them, not demangled: a C++ name is one that starts with _Z.
#
#   cmake -DNM=nm -DLIBRARY=libzubo.so -P exports.cmake
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(c_functions 0)
foreach(line IN LISTS lines)
  if(line STREQUAL "")
    continue()
  endif()
  # address, type, name
  string(REGEX REPLACE "^[0-9a-f]* *[A-Za-z] " "" name "${line}")
  if(name MATCHES "^zubo_[a-z0-9_]+$")
    math(EXPR c_functions "${c_functions} + 1")
  elseif(NOT name MATCHES "^(_init|_fini|_edata|_end|__bss_start)$")
    message(SEND_ERROR "${LIBRARY} exports ${name}")
  endif()
endforeach()
if(c_functions EQUAL 0)
  message(FATAL_ERROR "${LIBRARY} exports no C function")
endif()
message(STATUS "${LIBRARY}: ${c_functions} C functions, nothing else")
