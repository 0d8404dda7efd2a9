# npc_store: the pair memory stores: the in-memory vector index and the SQLite files.
add_library(npc_store STATIC
  src/clients/store/vector_store.cpp
  src/clients/store/vector_index.cpp
  src/clients/store/sqlite/sqlite_db.cpp
)
target_include_directories(npc_store PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(npc_store PUBLIC nlohmann_json::nlohmann_json npc_threads PRIVATE SQLite::SQLite3 Boost::headers Threads::Threads)
