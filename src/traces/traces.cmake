# npc_traces: the traces of recent dialogue turns, their records and their bounded keeper.
add_library(npc_traces STATIC
  src/traces/turn_trace.cpp
  src/traces/turn_recorder.cpp
  src/traces/trace_keeper.cpp
)
target_include_directories(npc_traces PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(npc_traces PUBLIC npc_models npc_store npc_text)
