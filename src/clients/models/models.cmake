# npc_models: the OpenAI and Ollama clients, the embedding function, the response-model
# catalogue, its handles and their cache.
add_library(npc_models STATIC
  src/clients/models/openai_client.cpp
  src/clients/models/chat_completion.cpp
  src/clients/models/embedding_reader.cpp
  src/clients/models/ollama_client.cpp
  src/clients/models/model_catalogue.cpp
  src/clients/models/llm_handle.cpp
  src/clients/models/response_model_cache.cpp
  src/clients/models/call_metrics.cpp
  src/clients/models/streamed_answer.cpp
)
target_include_directories(npc_models PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
# The blocking forms use threads/blocking_wait.hpp, which is header-only.
target_link_libraries(npc_models PUBLIC npc_http_client npc_text nlohmann_json::nlohmann_json Boost::headers PRIVATE npc_metrics npc_platform)
