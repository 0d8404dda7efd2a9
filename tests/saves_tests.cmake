# Memory that follows the game's saves: the player's file and its routes.
npc_add_test(player_file_test SOURCES tests/player_file_test.cpp LIBS npc_saves)
# A player exported from one store directory and imported into another, and the imports refused.
npc_service_test(transfer_routes_test)
# The same moves and refusals with every pair in PostgreSQL.
if(NPC_WITH_POSTGRES)
  gtest_discover_tests(transfer_routes_test TEST_PREFIX "postgres." DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 120 ENVIRONMENT NPC_RECALL_TEST_BACKEND=postgres)
endif()
