# Shared helpers for the project's libraries, tests and benchmarks.

# sayloft_library(<name> DIRS <folders...> [LIBS <libs...>])
# A static library from every .cpp in <folders> (relative to the calling folder), with the project root on its include path,
# so that headers are included as "core/support/Logging.h", "platform/sys/System.h" and so on.
# A room without sources yet is an interface library, so that the rooms above can already name it.
function(sayloft_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;LIBS" ${ARGN})
  set(sources)
  foreach(dir IN LISTS ARG_DIRS)
    cmake_path(ABSOLUTE_PATH dir BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    file(GLOB dir_sources CONFIGURE_DEPENDS ${dir}/*.cpp)
    list(APPEND sources ${dir_sources})
  endforeach()
  if(NOT sources)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_LIBS})
    return()
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
endfunction()

# sayloft_test_suite(<label> [LIBS <libs...>] [SOUND_SERVER <gtest filter>])
# One test executable from every .cpp in the calling folder, named after the folder
# (tests/core/support gives tests_core_support), each GoogleTest case registered with CTest
# under <label>. Tests find their data through SAYLOFT_FIXTURES_DIR. The tests the filter
# matches play and record audio: they run one at a time with the tests' private sound server,
# whose state file SAYLOFT_SOUND_SERVER names (see tests/CMakeLists.txt). A library named
# <program>_support, made by the folder beforehand, holds its *TestSupport.cpp files instead.
function(sayloft_test_suite label)
  cmake_parse_arguments(ARG "" "SOUND_SERVER" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" target ${folder})
  if(TARGET ${target}_support)
    list(FILTER sources EXCLUDE REGEX "TestSupport\\.cpp$")
    list(APPEND ARG_LIBS ${target}_support)
  endif()
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${target} PRIVATE
    SAYLOFT_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/tests/fixtures"
    SAYLOFT_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(NOT ARG_SOUND_SERVER)
    gtest_discover_tests(${target}
      DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS ${label}
      DISCOVERY_TIMEOUT 60)
    return()
  endif()
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    TEST_FILTER "-${ARG_SOUND_SERVER}"
    PROPERTIES LABELS ${label}
    DISCOVERY_TIMEOUT 60)
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    TEST_FILTER "${ARG_SOUND_SERVER}"
    PROPERTIES LABELS ${label}
      FIXTURES_REQUIRED sound_server
      RESOURCE_LOCK sound_server
      ENVIRONMENT SAYLOFT_SOUND_SERVER=${SAYLOFT_SOUND_SERVER_STATE}
    DISCOVERY_TIMEOUT 60)
endfunction()

# sayloft_benchmark(<name> SOURCES <files...> [LIBS <libs...>])
function(sayloft_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
  target_compile_definitions(${name} PRIVATE SAYLOFT_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/tests/fixtures")
endfunction()
