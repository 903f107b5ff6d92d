# Configures the include probe (include-probe/) and compiles each of its cases, which must build
# or be refused for want of the header, as include-probe/cases.cmake says. Only a case's own
# object file is built (a Ninja path target), not the libraries it is compiled against.
#   cmake -DSOURCE=<repository> -DPROBE=<probe folder> -DSCRATCH=<scratch folder>
#         -DGENERATOR=<generator> -P IncludeRule.cmake
file(REMOVE_RECURSE ${SCRATCH})
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${PROBE} -B ${SCRATCH} -G ${GENERATOR} -DSAYLOFT_SOURCE=${SOURCE}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the probe does not configure:\n${out}")
endif()

include(${PROBE}/cases.cmake)
set(wrong 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields ${case})
  list(GET fields 0 name)
  list(GET fields 1 library)
  list(GET fields 2 header)
  list(GET fields 3 expected)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${SCRATCH}
                          --target CMakeFiles/${name}.dir/${name}.cpp.o
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(status EQUAL 0)
    set(outcome builds)
  elseif(out MATCHES "${header}: No such file or directory")
    set(outcome refused)
  else()
    set(outcome "fails otherwise")
  endif()
  if(outcome STREQUAL expected)
    message(STATUS "ok    ${library} including ${header}: ${outcome}")
  else()
    message(STATUS "WRONG ${library} including ${header}: ${outcome}, expected ${expected}\n${out}")
    math(EXPR wrong "${wrong} + 1")
  endif()
endforeach()
if(wrong GREATER 0)
  message(FATAL_ERROR "${wrong} include probes went the wrong way")
endif()
