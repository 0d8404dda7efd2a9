add_library(npc_clients STATIC
  src/clients/http_transport.cpp
  src/clients/openai_client.cpp
  src/clients/ollama_client.cpp
)
target_include_directories(npc_clients PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(npc_clients PUBLIC nlohmann_json::nlohmann_json PRIVATE CURL::libcurl Threads::Threads)
