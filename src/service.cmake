add_library(npc_service STATIC
  src/log.cpp
  src/console.cpp
  src/worker_pool.cpp
  src/pipeline_threads.cpp
  src/startup.cpp
  src/http/route_table.cpp
  src/http/server.cpp
  src/routes/npc_chat.cpp
  src/routes/envelope.cpp
  src/routes/memory_ops.cpp
  src/routes/message_context.cpp
  src/routes/response_models.cpp
  src/routes/structured_extraction.cpp
  src/routes/inspector.cpp
  src/routes/store_ops.cpp
)
target_include_directories(npc_service PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(npc_service PUBLIC npc_text npc_clients npc_store Boost::headers spdlog::spdlog Threads::Threads)
include(src/inspector/assets.cmake)  # the inspector's embedded page files and API document
