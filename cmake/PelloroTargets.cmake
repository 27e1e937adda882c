# Helpers that keep each folder's CMakeLists.txt a few lines long.

# pelloro_library(<name> [DEPS <targets...>] [SOURCES <extra files...>] [EXCLUDE <files...>])
# Builds every .cpp/.c of the calling folder (not its sub-folders) into one library, less the
# files named in EXCLUDE.
function(pelloro_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES;EXCLUDE" ${ARGN})
  file(GLOB _sources CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c
    ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  foreach(_excluded IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM _sources ${CMAKE_CURRENT_SOURCE_DIR}/${_excluded})
  endforeach()
  add_library(${name} STATIC ${_sources} ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# pelloro_list_test_program(<target> <labels>)
# Lists a test program with its ctest labels in <build>/test-programs.txt (written at the end of
# tests/CMakeLists.txt), so a partial run (CI's sanitizer stages) builds only the programs of
# the labels it runs.
function(pelloro_list_test_program target labels)
  string(REPLACE ";" "," _labels "${labels}")
  set_property(GLOBAL APPEND PROPERTY PELLORO_TEST_PROGRAMS "${target} ${_labels}")
endfunction()

# pelloro_test(<name> LABEL <label> [SOURCES <files...>] [LIBS <targets...>] [TSAN] [SLOW]
#              [OWN_MAIN] [TIMEOUT <seconds>] [ENV <NAME=value...>])
# One GoogleTest program. Without SOURCES it takes every *Test.cpp of the calling folder.
# TSAN marks suites that also run under ThreadSanitizer; in a ThreadSanitizer build only
# those are built. SLOW adds the "slow" label and a 600 s limit per test instead of 300 s.
# OWN_MAIN: the sources bring their own main(). ENV sets variables after the common test
# environment, so a NAME given there replaces the common one.
function(pelloro_test name)
  cmake_parse_arguments(ARG "TSAN;SLOW;OWN_MAIN" "LABEL;TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
  if(PELLORO_SANITIZE STREQUAL "thread" AND NOT ARG_TSAN)
    return()
  endif()
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*Test.cpp)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} pelloro_test_support GTest::gtest GTest::gmock)
  if(NOT ARG_OWN_MAIN)
    target_link_libraries(${name} PRIVATE pelloro_test_main)
  endif()
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  set(_labels ${ARG_LABEL})
  if(ARG_SLOW)
    list(APPEND _labels slow)
  endif()
  if(PELLORO_SANITIZE STREQUAL "thread")
    list(APPEND _labels tsan)
  endif()
  # SLOW suites encode or transcode whole streams: on two busy cores one test takes minutes.
  if(NOT ARG_TIMEOUT AND ARG_SLOW)
    set(ARG_TIMEOUT 600)
  elseif(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  pelloro_list_test_program(${name} "${_labels}")
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    TEST_LIST ${name}_TESTS)
  # gtest_discover_tests flattens its PROPERTIES into one list, so a list value (several labels,
  # the environment) would swallow the properties after it, the time limit among them: set them
  # all after discovery, each list in one bracket argument.
  set(_env ${PELLORO_TEST_ENV} ${ARG_ENV})
  set(_env_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_env.cmake)
  file(GENERATE OUTPUT ${_env_file} CONTENT
    "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS [==[${_labels}]==]\n    TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT [==[${_env}]==]\n    FAIL_REGULAR_EXPRESSION [==[${PELLORO_TEST_FAIL_PATTERN}]==])\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_env_file})
endfunction()
