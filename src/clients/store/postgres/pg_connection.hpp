#pragma once
// PgConnection and PgResult: thin RAII wrappers over one libpq connection and its results.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "clients/store/store_error.hpp"

struct pg_conn;
struct pg_result;

namespace npc {

// One query parameter: text, or binary bytes (bytea). Views only: the caller keeps the bytes
// alive until the query returns.
struct PgParam {
  std::string_view bytes;
  bool binary = false;

  static PgParam text(std::string_view value) { return PgParam{value, false}; }
  static PgParam blob(std::span<const std::byte> value) {
    return PgParam{std::string_view(reinterpret_cast<const char*>(value.data()), value.size()), true};
  }
};

// One statement to run with its parameters, for a pipeline. Views only, as PgParam.
struct PgStatement {
  const char* sql;
  std::vector<PgParam> params;
};

// A statement of a pipelined transaction failed, or the server refused its COMMIT (a deferred
// constraint), so the transaction was rolled back and nothing of it is stored; the connection
// is usable again. `index` names the statement, or is the number of statements for the COMMIT.
class PgStatementFailed : public StoreError {
 public:
  PgStatementFailed(const std::string& what, std::size_t index) : StoreError(what), index(index) {}
  const std::size_t index;
};

// The result of one query, with its rows. Move-only; not synchronised.
class PgResult {
 public:
  explicit PgResult(pg_result* result) : result_(result) {}
  ~PgResult();
  PgResult(PgResult&& other) noexcept : result_(other.result_) { other.result_ = nullptr; }
  PgResult& operator=(PgResult&&) = delete;
  PgResult(const PgResult&) = delete;
  PgResult& operator=(const PgResult&) = delete;

  int rows() const;
  // The number of rows an INSERT, UPDATE or DELETE changed.
  std::size_t affected() const;
  bool is_null(int row, int column) const;
  // The value's bytes (text in text results; the raw bytes of a bytea in binary results).
  std::string_view bytes(int row, int column) const;
  // A text-format integer value. Throws StoreError when it is not one.
  std::int64_t integer(int row, int column) const;
  // A bigint value of a binary result. Throws StoreError when it is not eight bytes.
  std::int64_t binary_bigint(int row, int column) const;

 private:
  pg_result* result_;
};

// One libpq connection. Not thread-safe: one thread uses it at a time (the pool hands it out).
// Every failed call throws StoreError carrying libpq's or the server's message, never the
// connection's password.
class PgConnection {
 public:
  // Connects with `conninfo` (a key=value string or a postgresql:// URI; PG* variables and
  // the password file apply as usual). Unless `conninfo` says otherwise, connecting gives up
  // after `connect_timeout_s` and a statement after `statement_timeout_ms`. Throws StoreError
  // "cannot connect to the database <shown>: <cause>".
  PgConnection(const std::string& conninfo, int connect_timeout_s, int statement_timeout_ms);
  ~PgConnection();
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  // Runs `sql` with `params` ($1, $2, ...) and returns its result; results come in text form
  // unless `binary_results`. Throws StoreError "<what>: <server message>" when it fails, of
  // cause `space` when the server's disk is full.
  PgResult exec(std::string_view what, const char* sql, const std::vector<PgParam>& params = {},
                bool binary_results = false);

  // Runs `statements` as one transaction sent in pipeline mode (BEGIN, each statement and
  // COMMIT in one round trip) and returns their results in order once COMMIT has succeeded:
  // then the transaction is durable. Throws PgStatementFailed when a statement failed or the
  // server refused the COMMIT with an ERROR (rolled back, nothing stored), and StoreError
  // "<what>: <message>" when the connection failed, when whether anything was committed is
  // unknown; the connection is then dropped by its pool.
  std::vector<PgResult> exec_pipelined(std::string_view what, const std::vector<PgStatement>& statements,
                                       bool binary_results = false);

  // Runs the fixed statements of `sql` (no parameters; several separated by ";"), for the
  // schema. Throws StoreError "<what>: <server message>".
  void run_script(std::string_view what, const char* sql);

  // True while the connection can still be used: reads what the server sent without waiting,
  // so a server that closed the connection (a restart, an administrator's stop) shows here.
  bool usable();

  // True when the last failure lost the connection itself, not only the statement.
  bool broken() const;

 private:
  pg_conn* conn_ = nullptr;
  bool abandoned_ = false;  // a pipeline ended in an unknown state: never reused
};

// One transaction on a connection: BEGIN when made, ROLLBACK when destroyed uncommitted, so that
// a failure part-way leaves nothing behind and the connection can be used again. Not
// synchronised.
class PgTransaction {
 public:
  // Begins a transaction on `connection`. Throws StoreError.
  explicit PgTransaction(PgConnection& connection);
  ~PgTransaction();
  PgTransaction(const PgTransaction&) = delete;
  PgTransaction& operator=(const PgTransaction&) = delete;

  // Commits; when it returns, the transaction is durable. Throws StoreError.
  void commit();

 private:
  PgConnection& connection_;
  bool open_ = true;
};

// `conninfo` as it may be shown in logs and messages: its host, port, database and user as
// key=value pairs, never its password or other options. "(unparsable connection string)" when
// libpq cannot read it.
std::string shown_conninfo(const std::string& conninfo);

// Throws StoreError naming what is wrong when libpq cannot parse `conninfo`; the message never
// repeats the string (it may hold a password).
void check_conninfo(const std::string& conninfo);

}  // namespace npc
