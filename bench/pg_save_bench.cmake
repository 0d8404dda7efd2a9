# Durable saves on PostgreSQL beside pgbench's one-row insert, and two instances against one, on
# a server it starts the way the tests do.
add_executable(pg_save_bench bench/pg_save_bench.cpp)
target_link_libraries(pg_save_bench PRIVATE npc_store_postgres npc_pgbench_insert)
