# npc_add_test(<name> SOURCES <files...> LIBS <targets...>)
# One executable per test file; gtest_discover_tests runs each test in its own process,
# so class-wide state (the router's registries) starts fresh in every test.
# The tests the Windows build leaves out, each followed by why: what they need is not in that
# build or cannot run under Wine. The rest run there under Wine (scripts/test-windows).
set(NPC_NOT_ON_WINDOWS
  postgres_store_test "PostgreSQL stays out of the Windows build"
  instances_test "two services over one PostgreSQL database"
  admin_import_test "the import into PostgreSQL"
  vector_store_test "its cases run over both backends, PostgreSQL included"
  durable_commit_test "it interposes the C library's write, pwrite, fsync and fdatasync, which Windows's SQLite does not call"
  connections_test "it lowers the descriptor limit (setrlimit), which Windows does not have"
  crash_safety_test "it kills the service with SIGKILL at random moments, and scripts/test-windows kills the Windows build under load instead"
  checkpoint_crash_test "it kills the service with SIGKILL at random moments"
  hostile_input_test "it writes raw bytes through POSIX sockets (MSG_NOSIGNAL, a timeval SO_RCVTIMEO)"
  disk_faults_test "it fills a disk made with a tmpfs mount"
  process_test "it stops the real binary with POSIX signals and reads /proc, and scripts/test-windows runs the Windows binary's start, stop and kill"
  game_launch_test "it starts the real binary with fork and a POSIX pipe as its standard input"
  disk_full_load_test "it mounts a size-limited tmpfs"
  pg_commit_faults_test "PostgreSQL stays out of the Windows build"
  pg_checkpoints_test "PostgreSQL stays out of the Windows build"
  admin_hostile_import_test "the import into PostgreSQL"
  admin_hostile_backup_test "its hostile backups hold symbolic links, which Windows makes only with a privilege")

# Windows executables run through CMAKE_CROSSCOMPILING_EMULATOR (wine); their tests are listed
# when CTest runs, so that building needs no Wine.
set(NPC_DISCOVERY_MODE POST_BUILD)
if(CMAKE_CROSSCOMPILING)
  set(NPC_DISCOVERY_MODE PRE_TEST)
endif()

function(npc_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  if(WIN32)
    list(FIND NPC_NOT_ON_WINDOWS ${name} left_out)
    if(left_out GREATER_EQUAL 0)
      math(EXPR why "${left_out} + 1")
      list(GET NPC_NOT_ON_WINDOWS ${why} reason)
      message(STATUS "not in the Windows build: ${name}: ${reason}")
      return()
    endif()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests/support)
  if(WIN32)
    target_compile_options(${name} PRIVATE -include ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/windows_shims.hpp)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 DISCOVERY_MODE ${NPC_DISCOVERY_MODE} PROPERTIES TIMEOUT 120 ${T_PROPERTIES})
endfunction()

include(tests/text_tests.cmake)
include(tests/clients_tests.cmake)
include(tests/store_tests.cmake)
include(tests/service_tests.cmake)
include(tests/saves_tests.cmake)
include(tests/devex_tests.cmake)
