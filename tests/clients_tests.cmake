# Tests of the OpenAI and Ollama clients and of the fake server they run against.
npc_add_test(openai_client_test SOURCES tests/openai_client_test.cpp LIBS npc_models fake_llm)
npc_add_test(embedding_reader_test SOURCES tests/embedding_reader_test.cpp LIBS npc_models fake_llm)
npc_add_test(ollama_client_test SOURCES tests/ollama_client_test.cpp LIBS npc_models fake_llm)
npc_add_test(fake_llm_test SOURCES tests/fake_llm_test.cpp LIBS fake_llm npc_models)
# The stand-in test starts the built program.
add_dependencies(fake_llm_test npc-recall-fake-llm)
target_compile_definitions(fake_llm_test PRIVATE FAKE_LLM_BINARY="$<TARGET_FILE:npc-recall-fake-llm>")
npc_add_test(async_http_test SOURCES tests/async_http_test.cpp LIBS npc_models npc_platform fake_llm)
npc_add_test(streamed_reply_test SOURCES tests/streamed_reply_test.cpp LIBS npc_models fake_llm)
# The process's descriptor budget: its shares and its one retry.
npc_add_test(descriptor_budget_test SOURCES tests/descriptor_budget_test.cpp LIBS npc_platform)
