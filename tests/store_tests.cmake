# The persistent per-pair memory store. The test links SQLite itself to write a database
# of another application as a fixture.
npc_add_test(vector_store_test SOURCES tests/vector_store_test.cpp LIBS npc_store_sqlite SQLite::SQLite3)
npc_add_test(huge_page_allocator_test SOURCES tests/huge_page_allocator_test.cpp LIBS npc_store)
# Listing a store root's pairs a page at a time, and its index of pairs.
npc_add_test(pair_listing_test SOURCES tests/pair_listing_test.cpp LIBS npc_store_sqlite)
