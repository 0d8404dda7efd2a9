# npc_http: the HTTP/1.1 server and its route table.
add_library(npc_http STATIC
  src/http/answer_stream.cpp
  src/http/route_table.cpp
  src/http/server.cpp
)
target_include_directories(npc_http PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(npc_http PUBLIC npc_log npc_metrics npc_threads npc_text nlohmann_json::nlohmann_json Boost::headers Threads::Threads)
