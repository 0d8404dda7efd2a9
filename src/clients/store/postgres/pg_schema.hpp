#pragma once
// The database schema of the shared backend, and its creation at start.
#include <cstdint>

namespace npc {

class PgConnection;

// The schema version this service writes and reads.
inline constexpr std::int64_t PG_SCHEMA_VERSION = 3;

// Creates the backend's tables when they are missing, upgrades those of versions 1 and 2, and checks
// the schema version, in one transaction under an advisory lock, so that instances starting at
// the same moment create or upgrade them once. Throws StoreError, changing nothing, when the database holds a newer version
// (the message names both versions) or cannot be written.
void ensure_schema(PgConnection& connection);

}  // namespace npc
