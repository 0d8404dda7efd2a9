# Fuzz targets over what clients and model services send to the service; each is one
# LLVMFuzzerTestOneInput in fuzz/<target>.cpp with its seed and regression inputs in
# fuzz/corpus/<target>/.
#   - Normal builds: fuzz_replay_<target> runs every file of the corpus once (fuzz/replay_main.cpp)
#     and is registered with CTest, so every test run replays the corpora.
#   - NPC_FUZZ=ON, with clang (scripts/fuzz sets it up in build-fuzz/): fuzz_<target> are
#     libFuzzer executables; the whole tree is then compiled with coverage instrumentation
#     through CMAKE_CXX_FLAGS.
option(NPC_FUZZ "Build the libFuzzer targets (needs clang and CMAKE_CXX_FLAGS with -fsanitize=fuzzer-no-link)" OFF)

set(NPC_FUZZ_TARGETS http_request route_body record_parser literal_style model_reply embedding_answer route_query
    stream_leave player_file)

# What a target drives, beside the shared service surroundings of fuzz/fuzz_service.cpp.
add_library(npc_fuzz_service STATIC fuzz/fuzz_service.cpp fuzz/one_connection.cpp)
target_include_directories(npc_fuzz_service PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/fuzz ${CMAKE_CURRENT_SOURCE_DIR}/tests/support)
target_link_libraries(npc_fuzz_service PUBLIC npc_main fake_llm)

foreach(target IN LISTS NPC_FUZZ_TARGETS)
  if(NPC_FUZZ)
    add_executable(fuzz_${target} fuzz/${target}.cpp)
    target_link_options(fuzz_${target} PRIVATE -fsanitize=fuzzer)
    set(exe fuzz_${target})
  else()
    add_executable(fuzz_replay_${target} fuzz/${target}.cpp fuzz/replay_main.cpp)
    set(exe fuzz_replay_${target})
    add_test(NAME fuzz_replay_${target}
             COMMAND fuzz_replay_${target} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${target})
    set_tests_properties(fuzz_replay_${target} PROPERTIES TIMEOUT 240 LABELS fuzz)
  endif()
  target_link_libraries(${exe} PRIVATE npc_fuzz_service PkgConfig::UTF8PROC)
endforeach()
