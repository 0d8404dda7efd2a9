# npc_admin: backing up every pair's store with SQLite's online backup, restoring a backup, and
# importing the stores into the shared database; npc-recall-admin: the program, installed
# beside npc-recall.
add_library(npc_admin STATIC tools/admin/backup.cpp)
target_include_directories(npc_admin PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tools/admin)
target_link_libraries(npc_admin PUBLIC npc_store_sqlite PRIVATE SQLite::SQLite3 npc_platform)
if(NPC_WITH_POSTGRES)
  target_sources(npc_admin PRIVATE tools/admin/import_sqlite.cpp)
  target_link_libraries(npc_admin PUBLIC npc_store_postgres)
endif()

add_executable(npc-recall-admin tools/admin/main.cpp)
target_link_libraries(npc-recall-admin PRIVATE npc_admin npc_models)
target_compile_definitions(npc-recall-admin PRIVATE NPC_RECALL_VERSION="${PROJECT_VERSION}")
