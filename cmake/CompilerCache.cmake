# Compiles through ccache when it is installed, its cache in the user's cache folder
# (~/.cache/ccache unless ccache's own configuration says otherwise). Paths under the repository
# are hashed relative to it and the build folder's path not at all, so that every clone on the
# machine shares the cache for build folders inside it: a fresh clone's build (CI's) reuses what
# the trees of development compiled. The cache is made to hold the three trees of `make test` (about
# SAYLOFT_COMPILER_CACHE_SIZE_GB); a larger size the user set stays.
# A launcher given by the caller (CMAKE_<LANG>_COMPILER_LAUNCHER) is used instead.
option(SAYLOFT_COMPILER_CACHE "Compile through ccache when it is installed" ON)
set(SAYLOFT_COMPILER_CACHE_SIZE_GB 8)

find_program(SAYLOFT_CCACHE ccache)
if(NOT SAYLOFT_COMPILER_CACHE OR NOT SAYLOFT_CCACHE OR DEFINED CMAKE_CXX_COMPILER_LAUNCHER
   OR DEFINED CMAKE_C_COMPILER_LAUNCHER)
  return()
endif()

set(settings CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=true)
execute_process(COMMAND ${SAYLOFT_CCACHE} --get-config max_size OUTPUT_VARIABLE size
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
# ccache writes the size as "5.0G" or "5.0 GB", 0 for no limit.
if(size MATCHES "^([0-9.]+) ?([kMGT]?)")
  set(number ${CMAKE_MATCH_1})
  set(unit ${CMAKE_MATCH_2})
  if(NOT (number EQUAL 0 OR unit STREQUAL "T"
          OR (unit STREQUAL "G" AND NOT number LESS SAYLOFT_COMPILER_CACHE_SIZE_GB)))
    list(APPEND settings CCACHE_MAXSIZE=${SAYLOFT_COMPILER_CACHE_SIZE_GB}G)
  endif()
endif()
set(CMAKE_C_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env ${settings} ${SAYLOFT_CCACHE})
set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env ${settings} ${SAYLOFT_CCACHE})
message(STATUS "Compiler cache: ${SAYLOFT_CCACHE} (${settings})")
