# npc_pipeline: the dialogue pipeline's steps: message context, structured extraction, the
# memory text, storing and searching memories, and the NPC's reply.
add_library(npc_pipeline STATIC
  src/routes/pipeline/memory_text.cpp
  src/routes/pipeline/message_context.cpp
  src/routes/pipeline/structured_extraction.cpp
  src/routes/pipeline/memories.cpp
  src/routes/pipeline/reply.cpp
)
target_include_directories(npc_pipeline PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(npc_pipeline PUBLIC npc_models npc_store npc_text npc_log npc_threads npc_traces)
