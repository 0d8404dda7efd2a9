# npc_game_launch: what a game that starts the service as its child relies on: the store
# directory's lock, the watch on standard input, the ready file's whole replacement. Each file
# keeps its POSIX and Windows forms side by side.
add_library(npc_game_launch STATIC
  src/platform/store_lock.cpp
  src/platform/input_watch.cpp
  src/platform/file_replace.cpp
)
target_include_directories(npc_game_launch PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(npc_game_launch PUBLIC Threads::Threads)
