# A player's checkpoints on SQLite: recording and returning for 100 pairs of 1,000 memories
# (and 100x100, 20x1000), and a search within a view of 20 ranges against none.
add_executable(checkpoint_bench bench/checkpoint_bench.cpp)
target_link_libraries(checkpoint_bench PRIVATE npc_store_sqlite benchmark::benchmark)
