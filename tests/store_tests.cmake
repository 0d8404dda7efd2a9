# The persistent per-pair memory store over both backends (the PostgreSQL cases start a server
# of their own). The test links SQLite itself to write a database of another application.
npc_add_test(vector_store_test SOURCES tests/vector_store_test.cpp LIBS npc_store_sqlite npc_store_postgres SQLite::SQLite3)
npc_add_test(huge_page_allocator_test SOURCES tests/huge_page_allocator_test.cpp LIBS npc_store)
npc_add_test(postgres_store_test SOURCES tests/postgres_store_test.cpp LIBS npc_store_postgres)
# Listing a store root's pairs a page at a time, and its index of pairs.
npc_add_test(pair_listing_test SOURCES tests/pair_listing_test.cpp LIBS npc_store_sqlite)
npc_add_test(open_stores_test SOURCES tests/open_stores_test.cpp LIBS npc_store_sqlite)
# The open stores when more pairs write at once than connections are kept, and the cache's
# choice among pairs leased again; paging past index rows whose store is gone.
npc_add_test(store_pressure_test SOURCES tests/store_pressure_test.cpp LIBS npc_store_sqlite)
npc_add_test(stale_listing_test SOURCES tests/stale_listing_test.cpp LIBS npc_store_sqlite)
# Grouped commits that the server refuses at COMMIT, or whose answer a relay drops.
npc_add_test(pg_commit_faults_test SOURCES tests/pg_commit_faults_test.cpp LIBS npc_store_postgres)
# The order in which the cache of open stores closes its idle pairs.
npc_add_test(eviction_order_test SOURCES tests/eviction_order_test.cpp LIBS npc_store)
# A pair's view of its store, and the index's search within it.
npc_add_test(memory_view_test SOURCES tests/memory_view_test.cpp LIBS npc_store)
# The PostgreSQL checkpoint book over two instances, under concurrent writes and server crashes.
npc_add_test(pg_checkpoints_test SOURCES tests/pg_checkpoints_test.cpp LIBS npc_store_postgres)
# The SQLite checkpoint book: returns to checkpoints, a player's state moved whole, pruning.
npc_add_test(checkpoint_book_test SOURCES tests/checkpoint_book_test.cpp LIBS npc_store_sqlite SQLite::SQLite3)
