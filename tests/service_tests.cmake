add_library(test_http_client STATIC tests/support/test_http_client.cpp)
target_include_directories(test_http_client PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tests/support ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(test_http_client PUBLIC nlohmann_json::nlohmann_json Boost::headers Threads::Threads)

npc_add_test(route_table_test SOURCES tests/route_table_test.cpp LIBS npc_main)
npc_add_test(http_server_test SOURCES tests/http_server_test.cpp LIBS npc_main test_http_client)
# A request whose head came before the server stopped.
npc_add_test(server_stop_test SOURCES tests/server_stop_test.cpp LIBS npc_http)
npc_add_test(answer_stream_test SOURCES tests/answer_stream_test.cpp LIBS npc_http)
npc_add_test(pipeline_threads_test SOURCES tests/pipeline_threads_test.cpp LIBS npc_main)
npc_add_test(settings_test SOURCES tests/settings_test.cpp LIBS npc_main)

# Tests of the dialogue service in-process, against the fake model server.
function(npc_service_test name)
  npc_add_test(${name} SOURCES tests/${name}.cpp LIBS npc_main fake_llm test_http_client)
endfunction()
npc_service_test(envelope_test)

# The real binary on 127.0.0.1:7777; the lock keeps these tests from sharing the port.
npc_add_test(process_test SOURCES tests/process_test.cpp LIBS fake_llm test_http_client PROPERTIES RESOURCE_LOCK port7777)
if(TARGET process_test)  # not in the Windows build
  target_compile_definitions(process_test PRIVATE NPC_RECALL_BINARY="$<TARGET_FILE:npc-recall>")
  add_dependencies(process_test npc-recall)
endif()
# The real binary as a game starts it; every service here takes a port the system picks.
npc_add_test(game_launch_test SOURCES tests/game_launch_test.cpp LIBS fake_llm test_http_client)
if(TARGET game_launch_test)  # not in the Windows build
  target_compile_definitions(game_launch_test PRIVATE NPC_RECALL_BINARY="$<TARGET_FILE:npc-recall>")
  add_dependencies(game_launch_test npc-recall)
endif()
npc_service_test(save_route_test)
npc_service_test(structured_extraction_test)
npc_service_test(message_context_test)
npc_service_test(prompt_route_test)
npc_service_test(response_models_test)
npc_service_test(chat_route_test)
npc_service_test(chat_stream_test)
# The streamed turn sends `done` only once the reply is stored.
npc_service_test(stream_done_test)
# Hand-offs between thread groups per route, against a bound each.
npc_service_test(handoffs_test)

# The dialogue routes again with every pair in PostgreSQL: the same cases must give the same answers.
if(NPC_WITH_POSTGRES)
  foreach(name save_route_test prompt_route_test chat_route_test)
    gtest_discover_tests(${name} TEST_PREFIX "postgres." DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 120 ENVIRONMENT NPC_RECALL_TEST_BACKEND=postgres)
  endforeach()
endif()

# Turn traces: what a turn keeps, the keeper's bounds, the routes that read them.
npc_service_test(turn_traces_test)
npc_service_test(hostile_input_test)
npc_service_test(model_faults_test)
npc_service_test(secrets_test)
npc_service_test(disk_faults_test)

# Connections and pairs the real binary holds, and slow clients in-process; port 7777 as above.
npc_add_test(connections_test SOURCES tests/connections_test.cpp LIBS npc_main fake_llm test_http_client
             PROPERTIES RESOURCE_LOCK port7777 TIMEOUT 600)
if(TARGET connections_test)  # not in the Windows build
  target_compile_definitions(connections_test PRIVATE NPC_RECALL_BINARY="$<TARGET_FILE:npc-recall>")
  add_dependencies(connections_test npc-recall)
endif()
# SIGKILL at random moments of concurrent saves and chats; scripts/crash-rounds runs many rounds.
npc_add_test(crash_safety_test SOURCES tests/crash_safety_test.cpp LIBS fake_llm test_http_client SQLite::SQLite3 PROPERTIES RESOURCE_LOCK port7777)
if(TARGET crash_safety_test)  # not in the Windows build
  target_compile_definitions(crash_safety_test PRIVATE NPC_RECALL_BINARY="$<TARGET_FILE:npc-recall>")
  add_dependencies(crash_safety_test npc-recall)
endif()
npc_service_test(ops_test)
# Syncs of the pair's write-ahead log before an answer: the executable defines write, pwrite,
# fsync and fdatasync itself, which the system SQLite's calls bind to.
npc_add_test(durable_commit_test SOURCES tests/durable_commit_test.cpp LIBS npc_main fake_llm test_http_client ${CMAKE_DL_LIBS})
# Erasing pairs and players through the service.
npc_add_test(erasure_test SOURCES tests/erasure_test.cpp LIBS npc_main fake_llm test_http_client SQLite::SQLite3)
# npc-recall-admin's backup and restore beside the service in-process.
npc_add_test(admin_backup_test SOURCES tests/admin_backup_test.cpp LIBS npc_main npc_admin fake_llm test_http_client)
# npc-recall-admin's import of the SQLite stores into a database of a PostgreSQL server the test starts.
npc_add_test(admin_import_test SOURCES tests/admin_import_test.cpp LIBS npc_main npc_admin fake_llm test_http_client)
# npc-recall-admin restore of backups changed to mislead it.
npc_add_test(admin_hostile_backup_test SOURCES tests/admin_hostile_backup_test.cpp LIBS npc_admin SQLite::SQLite3)
# npc-recall-admin import-sqlite of store files changed to break their layout.
npc_add_test(admin_hostile_import_test SOURCES tests/admin_hostile_import_test.cpp LIBS npc_admin SQLite::SQLite3)
# Two real service processes on ports 7777 and 7778 over one database of a PostgreSQL server the test starts.
npc_add_test(instances_test SOURCES tests/instances_test.cpp LIBS fake_llm test_http_client npc_store_postgres
             PROPERTIES RESOURCE_LOCK port7777)
if(TARGET instances_test)  # not in the Windows build
  target_compile_definitions(instances_test PRIVATE NPC_RECALL_BINARY="$<TARGET_FILE:npc-recall>")
  add_dependencies(instances_test npc-recall)
endif()
# A disk that fills under 64 clients, on either backend: a tmpfs of the test's own, as root.
npc_add_test(disk_full_load_test SOURCES tests/disk_full_load_test.cpp LIBS npc_main fake_llm test_http_client
             PROPERTIES LABELS disk_full TIMEOUT 300)
# Repeated log lines held back to one a second.
npc_add_test(repeat_throttle_test SOURCES tests/repeat_throttle_test.cpp LIBS npc_log)
# The envelope's wait for a store that could not open for want of descriptors.
npc_add_test(envelope_wait_test SOURCES tests/envelope_wait_test.cpp LIBS npc_routes npc_store_sqlite)
# Save-and-load stories through the checkpoint routes, and their refusals.
npc_add_test(save_stories_test SOURCES tests/save_stories_test.cpp LIBS npc_main fake_llm test_http_client)
# Checkpoints and returns to them, each whole or absent after a SIGKILL under load.
npc_add_test(checkpoint_crash_test SOURCES tests/checkpoint_crash_test.cpp LIBS npc_store fake_llm test_http_client SQLite::SQLite3 PROPERTIES RESOURCE_LOCK port7777)
if(TARGET checkpoint_crash_test)  # not in the Windows build
  target_compile_definitions(checkpoint_crash_test PRIVATE NPC_RECALL_BINARY="$<TARGET_FILE:npc-recall>")
  add_dependencies(checkpoint_crash_test npc-recall)
endif()
