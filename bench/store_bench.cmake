# The persistent per-pair memory store: durable add, exact search beside a plain scan, reopen.
add_executable(store_bench bench/store_bench.cpp)
target_link_libraries(store_bench PRIVATE npc_store_sqlite SQLite::SQLite3 benchmark::benchmark)
