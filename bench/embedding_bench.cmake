# Reading an embeddings answer: streaming against a whole JSON document.
add_executable(embedding_bench bench/embedding_bench.cpp)
target_link_libraries(embedding_bench PRIVATE npc_models benchmark::benchmark)
