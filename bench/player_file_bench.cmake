# A player's file out and back in: the format alone, and through the checkpoint book and the
# export and import routes over loopback, on SQLite and (starting a server of its own, as the
# tests do) on PostgreSQL.
add_executable(player_file_bench bench/player_file_bench.cpp)
target_link_libraries(player_file_bench PRIVATE npc_saves npc_store_sqlite)
if(NPC_WITH_POSTGRES)
  target_include_directories(player_file_bench PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests/support)
  target_link_libraries(player_file_bench PRIVATE npc_store_postgres)
endif()
