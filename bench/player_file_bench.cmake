# A player's file out and back in: the format alone, through the SQLite checkpoint book, and
# through the export and import routes over loopback.
add_executable(player_file_bench bench/player_file_bench.cpp)
target_link_libraries(player_file_bench PRIVATE npc_saves npc_store_sqlite)
