# Listing a store root's pairs a page at a time at 100 and 100,000 pairs, and the index's cost
# to a save.
add_executable(listing_bench bench/listing_bench.cpp)
target_link_libraries(listing_bench PRIVATE npc_store_sqlite benchmark::benchmark)
