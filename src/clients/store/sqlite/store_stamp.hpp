#pragma once
// The stamp of a store's files: what the file system shows of them, to tell a changed store.
#include <filesystem>
#include <string>

namespace npc {

// The stamp of the SQLite file `store_file` and of its write-ahead log: each one's size and
// modification time, and the log header's checkpoint sequence and salts. Every commit changes
// it: a commit either grows the log or, after a checkpoint, restarts it under new salts, and a
// checkpoint or a close rewrites the file. Equal stamps mean unchanged files. Reads only
// metadata and the log's first 24 bytes; a missing file stamps as missing. Never opens the
// store file itself, so it may be called while a connection holds the store: closing any
// descriptor of a file drops every lock the process holds on it, and without SQLite's shared
// lock, another process's closing connection would delete the log under the open one. Never
// throws. Thread-safe.
std::string read_store_stamp(const std::filesystem::path& store_file);

}  // namespace npc
