# npc_ops: the routes for operators: health, readiness, metrics, and erasing a pair or a player.
add_library(npc_ops STATIC
  src/ops/health.cpp
  src/ops/metrics_route.cpp
  src/ops/erasure.cpp
)
target_include_directories(npc_ops PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(npc_ops PUBLIC npc_routes npc_http npc_store npc_metrics npc_threads)
