# npc_platform: what differs between operating systems, each behind one small seam. The bottom
# layer: it includes nothing of the project.
add_library(npc_platform STATIC
  src/platform/system_memory.cpp
)
target_include_directories(npc_platform PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
