# Memory that follows the game's saves: the player's file.
npc_add_test(player_file_test SOURCES tests/player_file_test.cpp LIBS npc_saves)
