# Configures the include probe (include-probe/) and compiles its cases, which must build
# or be refused for want of the header, as the cases file says (include-probe/cases.cmake unless
# CASES names another). A case whose header does not exist at all is wrong whatever it expects:
# its refusal would say nothing of the rooms. Only a case's own object file is built (a Ninja
# path target, its source preprocessed), not the libraries it is compiled against.
#   cmake -DSOURCE=<repository> -DPROBE=<probe folder> -DSCRATCH=<scratch folder>
#         -DGENERATOR=<generator> [-DCASES=<cases file>] -P IncludeRule.cmake
if(NOT CASES)
  set(CASES ${PROBE}/cases.cmake)
endif()
file(REMOVE_RECURSE ${SCRATCH})
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${PROBE} -B ${SCRATCH} -G ${GENERATOR} -DSAYLOFT_SOURCE=${SOURCE}
          -DCASES=${CASES}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the probe does not configure:\n${out}")
endif()

include(${SCRATCH}/header-folders.cmake)
include(${CASES})

# Every case at once, side by side, keeping on past those refused: a case built leaves its object
# file, and one refused for want of its own header says so at its source's first line.
set(objects)
foreach(case IN LISTS cases)
  string(REGEX REPLACE "[|].*" "" name ${case})
  list(APPEND objects CMakeFiles/${name}.dir/${name}.cpp.o)
endforeach()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${SCRATCH} --target ${objects} -- -k 0
                OUTPUT_VARIABLE all ERROR_VARIABLE all)

set(wrong 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields ${case})
  list(GET fields 0 name)
  list(GET fields 1 library)
  list(GET fields 2 header)
  list(GET fields 3 expected)
  set(found FALSE)
  foreach(folder IN LISTS header_folders)
    if(EXISTS ${folder}/${header})
      set(found TRUE)
    endif()
  endforeach()
  if(NOT found)
    message(STATUS "WRONG ${library} including ${header}: no such header in ${header_folders}")
    math(EXPR wrong "${wrong} + 1")
    continue()
  endif()
  if(EXISTS ${SCRATCH}/CMakeFiles/${name}.dir/${name}.cpp.o)
    set(outcome builds)
  elseif(all MATCHES "/${name}\\.cpp:1:[0-9]+: fatal error: ${header}: No such file or directory")
    set(outcome refused)
  else()
    set(outcome "fails otherwise")
  endif()
  if(outcome STREQUAL expected)
    message(STATUS "ok    ${library} including ${header}: ${outcome}")
  else()
    # The case once more on its own, for what the compiler says of it alone.
    execute_process(COMMAND ${CMAKE_COMMAND} --build ${SCRATCH}
                            --target CMakeFiles/${name}.dir/${name}.cpp.o
                    OUTPUT_VARIABLE out ERROR_VARIABLE out)
    message(STATUS "WRONG ${library} including ${header}: ${outcome}, expected ${expected}\n${out}")
    math(EXPR wrong "${wrong} + 1")
  endif()
endforeach()
if(wrong GREATER 0)
  message(FATAL_ERROR "${wrong} include probes went the wrong way")
endif()
