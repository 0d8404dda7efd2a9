# Memory that follows the game's saves: the player's file and its routes.
npc_add_test(player_file_test SOURCES tests/player_file_test.cpp LIBS npc_saves)
# A player exported from one store directory and imported into another, and the imports refused.
npc_service_test(transfer_routes_test)
