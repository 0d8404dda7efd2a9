# npc_ops: the operations routes: erasing a pair, or every pair of a player.
add_library(npc_ops STATIC
  src/ops/erasure.cpp
)
target_include_directories(npc_ops PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(npc_ops PUBLIC npc_routes npc_http npc_store npc_threads)
