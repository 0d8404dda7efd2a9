include(bench/text_bench.cmake)
include(bench/embedding_bench.cmake)
include(bench/store_bench.cmake)
include(bench/load.cmake)
