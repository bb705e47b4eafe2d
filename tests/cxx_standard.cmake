# <zubo/zubo.h> needs C++20, and says so when it is compiled as anything
# older (C included) instead of failing somewhere inside; compiled as
# C++20 it compiles.
#
#   cmake -DCXX=g++ -DCC=gcc -DINCLUDE=include -DWORK=dir -P tests/cxx_standard.cmake
set(source "${WORK}/includes_zubo_h")
file(WRITE "${source}" "#include <zubo/zubo.h>\nint main(void) { return 0; }\n")
set(refused "")
foreach(standard c++98 c++11 c++14 c++17 c99 c11)
  if(standard MATCHES "^c\\+\\+")
    set(compiler ${CXX})
    set(language c++)
  else()
    set(compiler ${CC})
    set(language c)
  endif()
  execute_process(COMMAND ${compiler} -std=${standard} -fsyntax-only -I${INCLUDE} -x ${language} ${source}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(status EQUAL 0)
    message(SEND_ERROR "-std=${standard}: <zubo/zubo.h> compiled")
  elseif(NOT err MATCHES "<zubo/zubo.h> needs C\\+\\+20")
    message(SEND_ERROR "-std=${standard}: the compiler stopped without saying that C++20 is needed:\n${err}")
  else()
    list(APPEND refused ${standard})
  endif()
endforeach()
execute_process(COMMAND ${CXX} -std=c++20 -fsyntax-only -I${INCLUDE} -x c++ ${source}
  RESULT_VARIABLE status ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "-std=c++20: <zubo/zubo.h> does not compile:\n${err}")
endif()
message(STATUS "refused, saying why: ${refused}; compiled as c++20")
