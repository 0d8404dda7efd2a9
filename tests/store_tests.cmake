# The persistent per-pair memory store. The test links SQLite itself to write a database
# of another application as a fixture.
npc_add_test(vector_store_test SOURCES tests/vector_store_test.cpp LIBS npc_store_sqlite SQLite::SQLite3)
npc_add_test(huge_page_allocator_test SOURCES tests/huge_page_allocator_test.cpp LIBS npc_store)
npc_add_test(open_stores_test SOURCES tests/open_stores_test.cpp LIBS npc_store_sqlite)
