# npc_store: what every pair-store backend must do (the store and catalogue interfaces), the
# registry of open stores, and the in-memory vector index that backends search with.
add_library(npc_store STATIC
  src/clients/store/vector_store.cpp
  src/clients/store/open_stores.cpp
  src/clients/store/background_closes.cpp
  src/clients/store/eviction_order.cpp
  src/clients/store/vector_index.cpp
  src/clients/store/memory_checks.cpp
  src/clients/store/memory_core.cpp
  src/clients/store/memory_view.cpp
  src/clients/store/checkpoint_book.cpp
  src/clients/store/pair_listing.cpp
)
target_include_directories(npc_store PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(npc_store PUBLIC nlohmann_json::nlohmann_json npc_text npc_threads npc_platform PRIVATE Boost::headers Threads::Threads)
include(src/clients/store/sqlite/sqlite.cmake)
if(NPC_WITH_POSTGRES)
  include(src/clients/store/postgres/postgres.cmake)
endif()
