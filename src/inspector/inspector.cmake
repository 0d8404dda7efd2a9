# npc_inspector: the memory inspector's read-only routes, with its page files and the API
# document embedded in the binary.
add_library(npc_inspector STATIC
  src/inspector/inspector.cpp
  src/inspector/memory_page.cpp
  src/inspector/route_inputs.cpp
  src/inspector/turn_routes.cpp
)
target_include_directories(npc_inspector PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(npc_inspector PUBLIC npc_routes npc_http npc_store npc_models npc_threads)
include(src/inspector/assets.cmake)
