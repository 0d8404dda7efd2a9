# A player's checkpoints on SQLite and on PostgreSQL: recording and returning for 100 pairs of
# 1,000 memories (and 100x100, 20x1000), and a search within a view of 20 ranges against none.
# The PostgreSQL ones start a server of their own, as the tests do.
add_executable(checkpoint_bench bench/checkpoint_bench.cpp bench/checkpoint_bench_pg.cpp)
target_include_directories(checkpoint_bench PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests/support)
target_link_libraries(checkpoint_bench PRIVATE npc_store_sqlite npc_store_postgres benchmark::benchmark)
