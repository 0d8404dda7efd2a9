# npc_routes: the dialogue routes (NPCChatRouter) and the request envelope.
add_library(npc_routes STATIC
  src/routes/npc_chat.cpp
  src/routes/chat_stream.cpp
  src/routes/chat_turn.cpp
  src/routes/envelope.cpp
  src/routes/turn_tracing.cpp
)
target_include_directories(npc_routes PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(npc_routes PUBLIC npc_pipeline npc_traces npc_http npc_store npc_log PRIVATE npc_platform)
