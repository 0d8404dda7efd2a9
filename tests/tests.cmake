# npc_add_test(<name> SOURCES <files...> LIBS <targets...>)
# One executable per test file; gtest_discover_tests runs each test in its own process,
# so class-wide state (the router's registries) starts fresh in every test.
function(npc_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests/support)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 ${T_PROPERTIES})
endfunction()

include(tests/text_tests.cmake)
include(tests/clients_tests.cmake)
include(tests/store_tests.cmake)
include(tests/service_tests.cmake)
include(tests/devex_tests.cmake)
