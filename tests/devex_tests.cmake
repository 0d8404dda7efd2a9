# The developer-facing pieces: the memory inspector, the OpenAPI document and the client
# examples, and scripts/run. The in-process test runs like the other service tests; the three
# that start the real binary on 127.0.0.1:7777 against the offline stand-in hold the port's
# resource lock.
npc_service_test(inspector_test)
# A page of the inspector's memories under the pair's view.
npc_add_test(memory_page_test SOURCES tests/memory_page_test.cpp LIBS npc_inspector npc_store_sqlite)
if(WIN32)
  return()  # the rest drive the Linux binaries with Python, Node.js and systemd
endif()

# Debian's python3 (with python3-jsonschema), not whichever python3 comes first on PATH.
find_program(NPC_SYSTEM_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
find_program(NPC_NODE node)
find_program(NPC_CHROMIUM chromium)
foreach(tool NPC_NODE NPC_CHROMIUM)
  if(NOT ${tool})
    message(WARNING "${tool} not found: the inspector's browser test will fail (scripts/install-deps installs it)")
  endif()
endforeach()

set(npc_devex_env
  "NPC_RECALL_BINARY=$<TARGET_FILE:npc-recall>"
  "NPC_FAKE_LLM_BINARY=$<TARGET_FILE:npc-recall-fake-llm>"
  "NPC_ADMIN_BINARY=$<TARGET_FILE:npc-recall-admin>"
  "NPC_SOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR}"
  "PYTHONDONTWRITEBYTECODE=1")  # no __pycache__ in the source tree

add_test(NAME openapi_document COMMAND ${NPC_SYSTEM_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/tests/devex/openapi_test.py)
add_test(NAME client_examples COMMAND ${NPC_SYSTEM_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/tests/devex/examples_test.py)
set_tests_properties(openapi_document client_examples PROPERTIES
  ENVIRONMENT "${npc_devex_env};NPC_NODE=${NPC_NODE}" RESOURCE_LOCK port7777 TIMEOUT 180)
# --help and --version of every installed program.
add_test(NAME program_options COMMAND ${NPC_SYSTEM_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/tests/devex/programs_test.py)
set_tests_properties(program_options PROPERTIES ENVIRONMENT "${npc_devex_env}" TIMEOUT 60)
# scripts/run against stand-ins of the install, the build and the service: no port, no build.
add_test(NAME run_script COMMAND ${NPC_SYSTEM_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/tests/devex/run_script_test.py)
set_tests_properties(run_script PROPERTIES ENVIRONMENT "${npc_devex_env}" TIMEOUT 120)

# Every src/ folder's includes against the "may include" column of docs/ARCHITECTURE.md.
add_test(NAME include_check COMMAND ${NPC_SYSTEM_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/tests/devex/include_check_test.py)
set_tests_properties(include_check PROPERTIES ENVIRONMENT "${npc_devex_env}" TIMEOUT 60)

# Every relative link and #anchor of README.md and docs/*.md resolves.
add_test(NAME doc_links COMMAND ${NPC_SYSTEM_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/tests/devex/doc_links_test.py)
set_tests_properties(doc_links PROPERTIES ENVIRONMENT "${npc_devex_env}" TIMEOUT 60)

# playwright-core, pinned by tests/browser/package-lock.json, is installed by scripts/install-deps
# into tests/browser/node_modules; it drives Debian's chromium and downloads no browser. Without
# it the test runs nothing and CTest reports it as skipped, naming what is missing.
add_test(NAME inspector_browser COMMAND ${NPC_NODE} --test ${CMAKE_CURRENT_SOURCE_DIR}/tests/browser/inspector.test.mjs)
set_tests_properties(inspector_browser PROPERTIES
  RESOURCE_LOCK port7777 TIMEOUT 240 SKIP_REGULAR_EXPRESSION "inspector_browser: NOT RUN"
  ENVIRONMENT "${npc_devex_env};NPC_BROWSER_MODULES=${CMAKE_CURRENT_SOURCE_DIR}/tests/browser/node_modules;NPC_CHROMIUM=${NPC_CHROMIUM};NPC_ARTEFACT_DIR=${CMAKE_CURRENT_BINARY_DIR}/artefacts")
add_dependencies(inspector_test npc-recall npc-recall-fake-llm)

# The systemd unit as cmake --install writes it under a scratch prefix, verified there.
add_test(NAME systemd_unit COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/devex/systemd_unit_test.sh
         ${CMAKE_BINARY_DIR} ${CMAKE_COMMAND})
set_tests_properties(systemd_unit PROPERTIES SKIP_REGULAR_EXPRESSION "systemd_unit: NOT RUN" TIMEOUT 60)
