# The load benchmark of the whole service: build/npc-recall-load starts the model stand-in and
# the real service as child processes and drives them with concurrent clients.
# scripts/bench-load builds it and runs it.
add_library(npc_load_bench STATIC
  bench/load/cache_run.cpp
  bench/load/child_process.cpp
  bench/load/commit_ceiling.cpp
  bench/load/dialogue_text.cpp
  bench/load/latency_stats.cpp
  bench/load/load_driver.cpp
  bench/load/load_options.cpp
  bench/load/load_report.cpp
  bench/load/nginx_anchor.cpp
  bench/load/pair_seeding.cpp
  bench/load/population_run.cpp
  bench/load/postgres_backend.cpp
  bench/load/proc_stats.cpp
  bench/load/route_variant.cpp
  bench/load/service_harness.cpp
  bench/load/service_metrics.cpp
)
target_include_directories(npc_load_bench PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/bench/load)
target_link_libraries(npc_load_bench PUBLIC npc_main npc_pgbench_insert fake_llm SQLite::SQLite3 Boost::headers Threads::Threads)

add_executable(npc-recall-load bench/load/main.cpp)
target_link_libraries(npc-recall-load PRIVATE npc_load_bench)
set_target_properties(npc-recall-load PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
# The programs it runs, so that building it builds them.
add_dependencies(npc-recall-load npc-recall npc-recall-fake-llm)

if(NPC_BUILD_TESTS)
  add_executable(load_bench_test bench/load/load_bench_test.cpp)
  target_link_libraries(load_bench_test PRIVATE npc_load_bench GTest::gtest_main)
  target_compile_definitions(load_bench_test PRIVATE NPC_RECALL_LOAD_BINARY="$<TARGET_FILE:npc-recall-load>"
                                                     NPC_RECALL_BINARY="$<TARGET_FILE:npc-recall>")
  add_dependencies(load_bench_test npc-recall-load)
  # The PostgreSQL run starts services on 127.0.0.1:7777 and 7778.
  gtest_discover_tests(load_bench_test PROPERTIES RESOURCE_LOCK port7777 TIMEOUT 120)
endif()

# How soon a streamed turn speaks, against /chat: build/npc-recall-stream-bench.
add_executable(npc-recall-stream-bench bench/stream_bench.cpp)
target_link_libraries(npc-recall-stream-bench PRIVATE npc_load_bench)
set_target_properties(npc-recall-stream-bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
add_dependencies(npc-recall-stream-bench npc-recall npc-recall-fake-llm)
