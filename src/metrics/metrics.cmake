# npc_metrics: the process's counters, gauges and histograms in the Prometheus text format.
add_library(npc_metrics STATIC
  src/metrics/metrics.cpp
)
target_include_directories(npc_metrics PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(npc_metrics PUBLIC Threads::Threads PRIVATE npc_fmt)
