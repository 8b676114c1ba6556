# Compiles include/natter.h and the guide's minimal host with one compiler
# under one language standard, with -pedantic -Werror, and checks that a false
# layout check is refused under it. One run per compiler and standard, so that
# ctest runs them side by side; WORK_DIR is the run's own.
#
#   cmake -DCOMPILER=... -DLANGUAGE=c|c++ -DSTANDARD=c89 -DSOURCE_DIR=...
#         -DWORK_DIR=... -P header_standards.cmake
foreach(var COMPILER LANGUAGE STANDARD SOURCE_DIR WORK_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

file(MAKE_DIRECTORY ${WORK_DIR})
set(flags -x ${LANGUAGE} -pedantic -Werror -Wall -Wextra -I${SOURCE_DIR}/include -c)
set(failures "")

function(compile standard source out)
  execute_process(COMMAND ${COMPILER} ${flags} -std=${standard} ${ARGN} ${source} -o ${WORK_DIR}/check.o
                  RESULT_VARIABLE rc OUTPUT_VARIABLE stdout ERROR_VARIABLE stderr)
  set(${out}_rc "${rc}" PARENT_SCOPE)
  set(${out}_text "${stdout}${stderr}" PARENT_SCOPE)
endfunction()

set(standard ${STANDARD})
compile(${standard} ${SOURCE_DIR}/tests/docs/header_check.c header)
if(NOT header_rc EQUAL 0)
  string(APPEND failures "natter.h, -std=${standard}:\n${header_text}\n")
endif()
compile(${standard} ${SOURCE_DIR}/tests/docs/minimal_host.c host)
if(NOT host_rc EQUAL 0)
  string(APPEND failures "minimal_host.c, -std=${standard}:\n${host_text}\n")
endif()
compile(${standard} ${SOURCE_DIR}/tests/docs/header_check.c refused -DNATTER_EXPECT_REFUSAL)
if(refused_rc EQUAL 0)
  string(APPEND failures "-std=${standard}: a false layout check was accepted\n")
elseif(NOT refused_text MATCHES "natter_layout_check|static assertion|static_assert|a false layout check")
  string(APPEND failures "-std=${standard}: refused, but not by the layout check:\n${refused_text}\n")
endif()
message(STATUS "${COMPILER} -std=${standard}: checked")

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
