# Test programs that map ports on a home gateway run behind the gateway of gateway-netns.sh
# (its fake, or miniupnpd), in private network namespaces, never on the machine's own network.
#
# pelloro_gateway_netns_program(<target> SOURCES <files...> [LIBS <targets...>] [TSAN])
#   A GoogleTest program whose main refuses to run outside the harness (exit 77).
#
# pelloro_gateway_netns_test(<test name> PROGRAM <target> LABEL <label> [TIMEOUT <seconds>]
#                            [GATEWAY fake|miniupnpd] [ARGS <program args...>])
#   One ctest entry running the program inside the harness; skipped (77) where network
#   namespaces cannot be made (or miniupnpd is missing), failed there when CI is set.
function(pelloro_gateway_netns_program target)
  cmake_parse_arguments(ARG "TSAN" "" "SOURCES;LIBS" ${ARGN})
  if(PELLORO_SANITIZE STREQUAL "thread" AND NOT ARG_TSAN)
    return()
  endif()
  add_executable(${target} ${ARG_SOURCES} ${CMAKE_SOURCE_DIR}/tests/support/netns/GatewayNetnsMain.cpp)
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} pelloro_test_support GTest::gtest GTest::gmock)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
endfunction()

function(pelloro_gateway_netns_test name)
  cmake_parse_arguments(ARG "" "PROGRAM;LABEL;TIMEOUT;GATEWAY" "ARGS" ${ARGN})
  if(NOT TARGET ${ARG_PROGRAM})
    return()
  endif()
  if(NOT ARG_GATEWAY)
    set(ARG_GATEWAY fake)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(_labels ${ARG_LABEL})
  if(PELLORO_SANITIZE STREQUAL "thread")
    list(APPEND _labels tsan)
  endif()
  pelloro_list_test_program(${ARG_PROGRAM} "${_labels}")
  add_test(NAME ${name}
    COMMAND ${CMAKE_SOURCE_DIR}/tests/support/gateway-netns.sh --gateway ${ARG_GATEWAY}
            -- $<TARGET_FILE:${ARG_PROGRAM}> ${ARG_ARGS})
  # Mostly waiting on protocol time-outs: a high cost starts it first.
  set_tests_properties(${name} PROPERTIES
    LABELS "${_labels}" SKIP_RETURN_CODE 77 TIMEOUT ${ARG_TIMEOUT}
    COST 1000
    ENVIRONMENT "${PELLORO_TEST_ENV}"
    FAIL_REGULAR_EXPRESSION "${PELLORO_TEST_FAIL_PATTERN}")
endfunction()
