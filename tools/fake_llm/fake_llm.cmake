# The fake OpenAI/Ollama server shared by tests (and by the offline stand-in binary).
add_library(fake_llm STATIC
  tools/fake_llm/fake_llm.cpp
)
target_include_directories(fake_llm PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tools/fake_llm ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(fake_llm PUBLIC nlohmann_json::nlohmann_json Boost::headers Threads::Threads)

# The offline stand-in: build/npc-recall-fake-llm.
add_executable(npc-recall-fake-llm tools/fake_llm/fake_llm_main.cpp)
target_link_libraries(npc-recall-fake-llm PRIVATE fake_llm npc_allocator)
target_compile_definitions(npc-recall-fake-llm PRIVATE NPC_RECALL_VERSION="${PROJECT_VERSION}")
set_target_properties(npc-recall-fake-llm PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
