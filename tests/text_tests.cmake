# Tests of the fixed texts: prompts, records, one-line JSON, JSON text, timestamps, memory text.
npc_add_test(prompts_test SOURCES tests/prompts_test.cpp LIBS npc_text)
npc_add_test(schemas_test SOURCES tests/schemas_test.cpp LIBS npc_text)
npc_add_test(json_line_test SOURCES tests/json_line_test.cpp LIBS npc_text)
npc_add_test(json_text_test SOURCES tests/json_text_test.cpp LIBS npc_text)
npc_add_test(timestamp_test SOURCES tests/timestamp_test.cpp LIBS npc_text)
npc_add_test(memory_text_test SOURCES tests/memory_text_test.cpp LIBS npc_pipeline)
npc_add_test(metrics_test SOURCES tests/metrics_test.cpp LIBS npc_metrics)
npc_add_test(decimal_test SOURCES tests/decimal_test.cpp LIBS npc_text)
# The seams where Linux and Windows differ (src/platform/), checked on both.
npc_add_test(platform_test SOURCES tests/platform_test.cpp LIBS npc_platform)
