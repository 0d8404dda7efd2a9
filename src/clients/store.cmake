add_library(npc_store STATIC
  src/clients/vector_store.cpp
  src/clients/vector_index.cpp
  src/clients/sqlite_db.cpp
)
target_include_directories(npc_store PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(npc_store PUBLIC nlohmann_json::nlohmann_json PRIVATE SQLite::SQLite3 Boost::headers Threads::Threads)
