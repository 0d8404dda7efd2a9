add_library(npc_clients STATIC
  src/clients/http_transport.cpp
  src/clients/async_http.cpp
  src/clients/openai_client.cpp
  src/clients/embedding_reader.cpp
  src/clients/ollama_client.cpp
)
target_include_directories(npc_clients PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
# Boost.Asio is public: the asynchronous calls return asio awaitables.
target_link_libraries(npc_clients PUBLIC nlohmann_json::nlohmann_json Boost::headers Threads::Threads
                      PRIVATE CURL::libcurl)
