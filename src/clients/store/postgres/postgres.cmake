# npc_store_postgres: the shared backend: every pair in one PostgreSQL database, over libpq.
pkg_check_modules(LIBPQ REQUIRED IMPORTED_TARGET libpq)
add_library(npc_store_postgres STATIC
  src/clients/store/postgres/pg_connection.cpp
  src/clients/store/postgres/pg_pool.cpp
  src/clients/store/postgres/pg_commit_group.cpp
  src/clients/store/postgres/pg_schema.cpp
  src/clients/store/postgres/pg_import.cpp
  src/clients/store/postgres/pg_checkpoints.cpp
  src/clients/store/postgres/postgres_vector_store.cpp
  src/clients/store/postgres/postgres_catalogue.cpp
)
target_include_directories(npc_store_postgres PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(npc_store_postgres PUBLIC npc_store PRIVATE PkgConfig::LIBPQ npc_text)
