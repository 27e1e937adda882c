# Test programs that send mDNS (DNS-SD) run inside the private network namespaces of
# mdns-netns.sh, never on the machine's own interfaces.
#
# pelloro_mdns_netns_program(<target> [SOURCES <files...>] [LIBS <targets...>] [TSAN] [GUI])
#   A GoogleTest program whose main refuses to run outside the harness (exit 77). Without
#   SOURCES it takes every *Test.cpp of the calling folder. TSAN: also built under
#   ThreadSanitizer. GUI: its main also makes the QApplication the tests share. Its tests are
#   not discovered one by one: register runs of it with pelloro_mdns_netns_test.
#
# pelloro_mdns_netns_test(<test name> PROGRAM <target> LABEL <label> [NO_HOST_DAEMON] [GUI] [SLOW]
#                         [TIMEOUT <seconds>] [ARGS <program args...>])
#   One ctest entry running the program inside the harness; skipped (77) where network
#   namespaces cannot be made. NO_HOST_DAEMON: the host side has no avahi-daemon at start.
#   GUI: the program runs on a screen of its own (gui-session.sh) inside the harness. SLOW adds
#   the "slow" label, as pelloro_test does.
function(pelloro_mdns_netns_program target)
  cmake_parse_arguments(ARG "TSAN;GUI" "" "SOURCES;LIBS" ${ARGN})
  if(PELLORO_SANITIZE STREQUAL "thread" AND NOT ARG_TSAN)
    return()
  endif()
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*Test.cpp)
  endif()
  add_executable(${target} ${ARG_SOURCES} ${CMAKE_SOURCE_DIR}/tests/support/netns/MdnsNetnsMain.cpp)
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} pelloro_test_support GTest::gtest GTest::gmock)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  if(ARG_GUI)
    find_package(Qt5 REQUIRED COMPONENTS Widgets)
    target_link_libraries(${target} PRIVATE Qt5::Widgets)
    target_compile_definitions(${target} PRIVATE PELLORO_MDNS_NETNS_GUI=1)
  endif()
endfunction()

function(pelloro_mdns_netns_test name)
  cmake_parse_arguments(ARG "NO_HOST_DAEMON;GUI;SLOW" "PROGRAM;LABEL;TIMEOUT" "ARGS" ${ARGN})
  if(NOT TARGET ${ARG_PROGRAM})
    return()
  endif()
  set(_options)
  if(ARG_NO_HOST_DAEMON)
    list(APPEND _options --no-host-daemon)
  endif()
  set(_screen)
  if(ARG_GUI)
    set(_screen ${CMAKE_SOURCE_DIR}/tests/support/gui-session.sh)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(_labels ${ARG_LABEL})
  if(ARG_SLOW)
    list(APPEND _labels slow)
  endif()
  if(PELLORO_SANITIZE STREQUAL "thread")
    list(APPEND _labels tsan)
  endif()
  pelloro_list_test_program(${ARG_PROGRAM} "${_labels}")
  add_test(NAME ${name}
    COMMAND ${CMAKE_SOURCE_DIR}/tests/support/mdns-netns.sh ${_options} -- ${_screen} $<TARGET_FILE:${ARG_PROGRAM}>
            ${ARG_ARGS})
  # Whole suites that mostly wait on timeouts: a high cost starts them first.
  set_tests_properties(${name} PROPERTIES
    LABELS "${_labels}" SKIP_RETURN_CODE 77 TIMEOUT ${ARG_TIMEOUT}
    COST 1000
    ENVIRONMENT "${PELLORO_TEST_ENV}"
    FAIL_REGULAR_EXPRESSION "${PELLORO_TEST_FAIL_PATTERN}")
endfunction()
