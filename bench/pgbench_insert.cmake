# pgbench's one-row insert against a PostgreSQL server the benchmark starts (the tests' own
# server harness), shared by pg_save_bench and npc-recall-load.
add_library(npc_pgbench_insert STATIC bench/pgbench_insert.cpp)
target_include_directories(npc_pgbench_insert PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/bench ${CMAKE_CURRENT_SOURCE_DIR}/tests/support)
target_link_libraries(npc_pgbench_insert PUBLIC npc_store_postgres)
