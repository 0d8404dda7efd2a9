# npc_saves: the routes that make memory follow a game's saves: a player's checkpoints, and a
# player's memory as one file with the routes that export and import it.
add_library(npc_saves STATIC
  src/saves/checkpoint_routes.cpp
  src/saves/crc32c.cpp
  src/saves/player_file.cpp
  src/saves/transfer_routes.cpp
)
target_include_directories(npc_saves PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(npc_saves PUBLIC npc_routes npc_http npc_store npc_threads)
