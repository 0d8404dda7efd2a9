# npc_main: the start-up and serving of the service; npc-recall: the program.
add_library(npc_main STATIC
  src/main/announce.cpp
  src/main/settings.cpp
  src/main/startup.cpp
  src/main/serving.cpp
)
target_include_directories(npc_main PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(npc_main PUBLIC npc_routes npc_inspector npc_ops npc_saves npc_store_sqlite npc_platform)
if(NPC_WITH_POSTGRES)
  target_link_libraries(npc_main PUBLIC npc_store_postgres)
endif()

add_executable(npc-recall src/main/main.cpp)
target_link_libraries(npc-recall PRIVATE npc_main npc_allocator)
target_compile_definitions(npc-recall PRIVATE NPC_RECALL_VERSION="${PROJECT_VERSION}")
