# npc_store_sqlite: the embedded backend: one SQLite file per pair directory.
add_library(npc_store_sqlite STATIC
  src/clients/store/sqlite/sqlite_db.cpp
  src/clients/store/sqlite/connection_pool.cpp
  src/clients/store/sqlite/sqlite_vector_store.cpp
  src/clients/store/sqlite/store_loader.cpp
  src/clients/store/sqlite/store_file.cpp
  src/clients/store/sqlite/lent_connection.cpp
  src/clients/store/sqlite/sqlite_catalogue.cpp
  src/clients/store/sqlite/catalogue_index.cpp
  src/clients/store/sqlite/catalogued_store.cpp
  src/clients/store/sqlite/pair_index.cpp
  src/clients/store/sqlite/store_stamp.cpp
  src/clients/store/sqlite/store_rows.cpp
  src/clients/store/sqlite/sqlite_checkpoints.cpp
)
target_include_directories(npc_store_sqlite PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(npc_store_sqlite PUBLIC npc_store PRIVATE SQLite::SQLite3 npc_platform npc_text)
