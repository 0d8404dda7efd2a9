# Benchmarks of the fixed texts: rendering the reply prompt and writing the memory text.
add_executable(text_bench bench/text_bench.cpp)
target_link_libraries(text_bench PRIVATE npc_pipeline benchmark::benchmark)
