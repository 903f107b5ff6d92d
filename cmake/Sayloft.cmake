# Shared helpers for the project's libraries, tests and benchmarks.

# Include paths. Headers are included from the project root ("core/support/Logging.h",
# "platform/sys/System.h"), but no target sees the whole root: each library stages its own rooms
# in <build>/rooms/<library>/ (a symbolic link per room) and exposes that folder alone, so that a
# file sees its own rooms and, through its links, the rooms below; an include that climbs does not
# resolve. Tests, their helpers and the benchmarks also see tests/ and bench/.

# sayloft_stage_rooms(<target> <scope> <rooms...>): <rooms> are folders relative to the root.
function(sayloft_stage_rooms target scope)
  set(stage ${PROJECT_BINARY_DIR}/rooms/${target})
  foreach(room IN LISTS ARGN)
    cmake_path(GET room PARENT_PATH parent)
    file(MAKE_DIRECTORY ${stage}/${parent})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${room} ${stage}/${room} SYMBOLIC)
  endforeach()
  target_include_directories(${target} ${scope} ${stage})
endfunction()

# sayloft_test_includes(<target> <scope>): the tests' and benchmarks' own folders.
function(sayloft_test_includes target scope)
  set(stage ${PROJECT_BINARY_DIR}/rooms/tests)
  if(NOT EXISTS ${stage})
    file(MAKE_DIRECTORY ${stage})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/tests ${stage}/tests SYMBOLIC)
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/bench ${stage}/bench SYMBOLIC)
  endif()
  target_include_directories(${target} ${scope} ${stage})
endfunction()

# sayloft_library(<name> DIRS <folders...> [LIBS <libs...>] [PRIVATE_LIBS <libs...>])
# A static library from every .cpp in <folders> (relative to the calling folder), which are its
# rooms; it links the rooms below: <libs> for those its own headers include, so that whoever
# includes them sees those rooms too, and <private libs> for those only its sources include,
# which stay out of sight of the rooms above. A room without sources yet is an interface
# library, so that the rooms above can already name it; it has nothing of its own to hide.
function(sayloft_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;LIBS;PRIVATE_LIBS" ${ARGN})
  set(sources)
  set(rooms)
  file(RELATIVE_PATH here ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB dir_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND sources ${dir_sources})
    cmake_path(APPEND here ${dir} OUTPUT_VARIABLE room)
    cmake_path(NORMAL_PATH room)
    string(REGEX REPLACE "/$" "" room ${room})
    list(APPEND rooms ${room})
  endforeach()
  # A library whose calling folder is one of its rooms sees the whole folder through one link.
  if(here IN_LIST rooms)
    set(rooms ${here})
  endif()
  if(NOT sources)
    add_library(${name} INTERFACE)
    target_compile_features(${name} INTERFACE cxx_std_20)
    sayloft_stage_rooms(${name} INTERFACE ${rooms})
    target_link_libraries(${name} INTERFACE ${ARG_LIBS})
    return()
  endif()
  add_library(${name} STATIC ${sources})
  target_compile_features(${name} PUBLIC cxx_std_20)
  sayloft_stage_rooms(${name} PUBLIC ${rooms})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
endfunction()

# sayloft_test_suite(<label> [THREADS] [LIBS <libs...>] [SOUND_SERVER <gtest filter>])
# One test executable from every .cpp in the calling folder, named after the folder
# (tests/core/support gives tests_core_support), each GoogleTest case registered with CTest
# under <label>. THREADS marks a suite whose code under test runs threads of ours: the only kind
# a ThreadSanitizer build makes and runs. Tests find their data through TestPaths
# (cmake/TestPaths.cmake). The tests the filter matches play and record audio: they run one at a
# time with the tests' private sound server, whose state file SAYLOFT_SOUND_SERVER names (see
# tests/CMakeLists.txt). A library named <program>_support, made by the folder beforehand, holds
# its *TestSupport.cpp files instead.
function(sayloft_test_suite label)
  cmake_parse_arguments(ARG "THREADS" "SOUND_SERVER" "LIBS" ${ARGN})
  if(SAYLOFT_SANITIZE_THREAD AND NOT ARG_THREADS)
    return()
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" target ${folder})
  if(TARGET ${target}_support)
    list(FILTER sources EXCLUDE REGEX "TestSupport\\.cpp$")
    list(APPEND ARG_LIBS ${target}_support)
  endif()
  add_executable(${target} ${sources})
  sayloft_test_includes(${target} PRIVATE)
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} test_support GTest::gtest GTest::gmock)
  # Each test may run for SAYLOFT_TEST_TIMEOUT seconds (a hang fails by its name), its program
  # listing its tests for DISCOVERY_TIMEOUT.
  set(properties LABELS ${label} TIMEOUT ${SAYLOFT_TEST_TIMEOUT})
  if(NOT ARG_SOUND_SERVER)
    gtest_discover_tests(${target}
      DISCOVERY_MODE PRE_TEST
      PROPERTIES ${properties}
      DISCOVERY_TIMEOUT 60)
    return()
  endif()
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    TEST_FILTER "-${ARG_SOUND_SERVER}"
    PROPERTIES ${properties}
    DISCOVERY_TIMEOUT 60)
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    TEST_FILTER "${ARG_SOUND_SERVER}"
    PROPERTIES ${properties}
      FIXTURES_REQUIRED sound_server
      RESOURCE_LOCK sound_server
      ENVIRONMENT SAYLOFT_SOUND_SERVER=${SAYLOFT_SOUND_SERVER_STATE}
    DISCOVERY_TIMEOUT 60)
endfunction()

# sayloft_benchmark(<name> SOURCES <files...> [LIBS <libs...>])
function(sayloft_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  add_dependencies(benchmarks ${name})
  sayloft_test_includes(${name} PRIVATE)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} test_paths benchmark::benchmark)
endfunction()
