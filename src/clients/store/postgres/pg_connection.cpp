#include "clients/store/postgres/pg_connection.hpp"

#include <libpq-fe.h>

#include <charconv>
#include <cstdlib>

namespace npc {
namespace {

// libpq's messages end with a line break; one log line or answer wants none.
std::string trimmed(const char* message) {
  std::string text = message == nullptr ? "" : message;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The parsed key=value options of `conninfo`; null when libpq cannot read it.
struct ParsedConninfo {
  PQconninfoOption* options = nullptr;
  std::string error;
  explicit ParsedConninfo(const std::string& conninfo) {
    char* message = nullptr;
    options = PQconninfoParse(conninfo.c_str(), &message);
    if (message != nullptr) {
      error = trimmed(message);
      PQfreemem(message);
    }
  }
  ~ParsedConninfo() {
    if (options != nullptr) PQconninfoFree(options);
  }
  ParsedConninfo(const ParsedConninfo&) = delete;
  ParsedConninfo& operator=(const ParsedConninfo&) = delete;
};

// The parameters as libpq's arrays take them. Text parameters go as text with their lengths,
// so no value needs a terminating zero.
struct ParamArrays {
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
  explicit ParamArrays(const std::vector<PgParam>& params) {
    values.reserve(params.size());
    lengths.reserve(params.size());
    formats.reserve(params.size());
    for (const PgParam& p : params) {
      values.push_back(p.bytes.data());
      lengths.push_back(static_cast<int>(p.bytes.size()));
      formats.push_back(p.binary ? 1 : 0);
    }
  }
};

}  // namespace

PgResult::~PgResult() {
  if (result_ != nullptr) PQclear(result_);
}

int PgResult::rows() const { return PQntuples(result_); }

std::size_t PgResult::affected() const {
  const char* count = PQcmdTuples(result_);
  return count == nullptr || *count == '\0' ? 0 : std::strtoull(count, nullptr, 10);
}

bool PgResult::is_null(int row, int column) const { return PQgetisnull(result_, row, column) != 0; }

std::string_view PgResult::bytes(int row, int column) const {
  return std::string_view(PQgetvalue(result_, row, column), static_cast<std::size_t>(PQgetlength(result_, row, column)));
}

std::int64_t PgResult::integer(int row, int column) const {
  const std::string_view text = bytes(row, column);
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size())
    throw StoreError("the database gave \"" + std::string(text) + "\" where a number belongs");
  return value;
}

std::int64_t PgResult::binary_bigint(int row, int column) const {
  // Eight bytes, most significant first.
  const std::string_view value = bytes(row, column);
  if (value.size() != 8) throw StoreError("the database gave a " + std::to_string(value.size()) + "-byte bigint");
  std::uint64_t number = 0;
  for (char c : value) number = (number << 8) | static_cast<unsigned char>(c);
  return static_cast<std::int64_t>(number);
}

PgConnection::PgConnection(const std::string& conninfo, int connect_timeout_s, int statement_timeout_ms) {
  // The defaults come first: with expand_dbname, what `conninfo` itself says comes later and wins.
  const std::string timeout = std::to_string(connect_timeout_s);
  const std::string options = "-c statement_timeout=" + std::to_string(statement_timeout_ms);
  // A dead peer on TCP is noticed within the statement time-out too (ignored on Unix sockets).
  const std::string user_timeout = std::to_string(statement_timeout_ms);
  const char* keywords[] = {"connect_timeout", "options", "tcp_user_timeout", "keepalives_idle",
                            "application_name", "dbname", nullptr};
  const char* values[] = {timeout.c_str(), options.c_str(), user_timeout.c_str(), "10", "npc-recall",
                          conninfo.c_str(), nullptr};
  conn_ = PQconnectdbParams(keywords, values, 1);
  if (conn_ == nullptr) throw StoreError("cannot connect to the database " + shown_conninfo(conninfo) + ": out of memory");
  if (PQstatus(conn_) != CONNECTION_OK) {
    const std::string cause = trimmed(PQerrorMessage(conn_));
    PQfinish(conn_);
    conn_ = nullptr;
    throw StoreError("cannot connect to the database " + shown_conninfo(conninfo) + ": " + cause);
  }
  // The server's notices (a table that already exists when the schema is checked at start)
  // are not the service's to print: libpq would write them to standard error among the log.
  PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
}

PgConnection::~PgConnection() {
  if (conn_ != nullptr) PQfinish(conn_);
}

PgResult PgConnection::exec(std::string_view what, const char* sql, const std::vector<PgParam>& params,
                            bool binary_results) {
  const ParamArrays arrays(params);
  PGresult* raw = PQexecParams(conn_, sql, static_cast<int>(params.size()), nullptr, arrays.values.data(),
                               arrays.lengths.data(), arrays.formats.data(), binary_results ? 1 : 0);
  const ExecStatusType status = PQresultStatus(raw);  // PGRES_FATAL_ERROR for a null result
  PgResult result(raw);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    // SQLSTATE 53100, disk_full: the server could not extend a file.
    const char* state = raw == nullptr ? nullptr : PQresultErrorField(raw, PG_DIAG_SQLSTATE);
    const bool disk_full = state != nullptr && std::string_view(state) == "53100";
    throw StoreError(std::string(what) + ": " + trimmed(PQerrorMessage(conn_)),
                     disk_full ? StoreError::Cause::space : StoreError::Cause::store);
  }
  return result;
}

namespace {

// An ERROR the server itself sent while the connection stays up: the statement (a COMMIT
// among them) took no effect. A lost connection's result carries no SQLSTATE, and a FATAL or
// PANIC may come after a commit was already durable.
bool refused_by_server(const PGresult* result) {
  const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY_NONLOCALIZED);
  return state != nullptr && severity != nullptr && std::string_view(severity) == "ERROR";
}

}  // namespace

std::vector<PgResult> PgConnection::exec_pipelined(std::string_view what, const std::vector<PgStatement>& statements,
                                                   bool binary_results) {
  auto fail = [&](const std::string& cause) -> StoreError {
    abandoned_ = true;  // results may still be due, or the transaction left open
    return StoreError(std::string(what) + ": " + cause);
  };
  if (PQenterPipelineMode(conn_) == 0) throw fail(trimmed(PQerrorMessage(conn_)));
  auto send = [&](const char* sql, const std::vector<PgParam>& params, int result_format) {
    const ParamArrays arrays(params);
    if (PQsendQueryParams(conn_, sql, static_cast<int>(params.size()), nullptr, arrays.values.data(),
                          arrays.lengths.data(), arrays.formats.data(), result_format) == 0)
      throw fail(trimmed(PQerrorMessage(conn_)));
  };
  // The results are a few bytes each, so the whole pipeline is sent before any is read
  // without the server's output ever filling up.
  send("BEGIN", {}, 0);
  for (const PgStatement& statement : statements) send(statement.sql, statement.params, binary_results ? 1 : 0);
  send("COMMIT", {}, 0);
  if (PQpipelineSync(conn_) == 0) throw fail(trimmed(PQerrorMessage(conn_)));

  // One result per statement, each followed by a null; then the sync point.
  std::vector<PgResult> results;
  results.reserve(statements.size());
  std::optional<std::size_t> failed;  // the statement that failed
  std::string failure;
  bool commit_refused = false;  // the server answered the COMMIT with an ERROR: rolled back
  for (std::size_t i = 0; i < statements.size() + 2; ++i) {
    PGresult* raw = PQgetResult(conn_);
    if (raw == nullptr) throw fail(trimmed(PQerrorMessage(conn_)));
    PgResult result(raw);
    const ExecStatusType status = PQresultStatus(raw);
    if (PQgetResult(conn_) != nullptr) throw fail("the server sent more than one result for a statement");
    const bool is_statement = i > 0 && i <= statements.size();
    if (status == PGRES_FATAL_ERROR && is_statement && !failed) {
      failed = i - 1;
      failure = trimmed(PQresultErrorMessage(raw));
    } else if (status == PGRES_PIPELINE_ABORTED && failed) {
      continue;  // skipped after the failure
    } else if (status == PGRES_FATAL_ERROR && i == statements.size() + 1 && !failed && refused_by_server(raw)) {
      // A deferred constraint failed at COMMIT: the transaction ended without taking effect.
      commit_refused = true;
      failure = trimmed(PQresultErrorMessage(raw));
    } else if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      throw fail(trimmed(PQresultErrorMessage(raw)));
    } else if (i == statements.size() + 1 && std::string_view(PQcmdStatus(raw)) != "COMMIT") {
      throw fail(std::string("the transaction ended with ") + PQcmdStatus(raw));
    }
    if (is_statement) results.push_back(std::move(result));
  }
  PGresult* sync = PQgetResult(conn_);
  const bool synced = sync != nullptr && PQresultStatus(sync) == PGRES_PIPELINE_SYNC;
  if (sync != nullptr) PQclear(sync);
  if (!synced || PQexitPipelineMode(conn_) == 0) throw fail("the pipeline did not end: " + trimmed(PQerrorMessage(conn_)));
  if (failed) {
    // The transaction block stays open in its failed state until rolled back.
    exec(what, "ROLLBACK");
    throw PgStatementFailed(std::string(what) + ": " + failure, *failed);
  }
  if (commit_refused) throw PgStatementFailed(std::string(what) + ": " + failure, statements.size());
  return results;
}

void PgConnection::run_script(std::string_view what, const char* sql) {
  PGresult* raw = PQexec(conn_, sql);
  const ExecStatusType status = PQresultStatus(raw);
  PgResult result(raw);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
    throw StoreError(std::string(what) + ": " + trimmed(PQerrorMessage(conn_)));
}

bool PgConnection::usable() {
  if (abandoned_ || PQstatus(conn_) != CONNECTION_OK) return false;
  if (PQconsumeInput(conn_) == 0) return false;
  return PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_IDLE;
}

bool PgConnection::broken() const { return abandoned_ || PQstatus(conn_) != CONNECTION_OK; }

PgTransaction::PgTransaction(PgConnection& connection) : connection_(connection) {
  connection_.exec("cannot begin a transaction", "BEGIN");
}

PgTransaction::~PgTransaction() {
  if (!open_ || connection_.broken()) return;
  try {
    connection_.exec("cannot roll back", "ROLLBACK");
  } catch (const StoreError&) {
    // The pool drops a connection left inside a transaction.
  }
}

void PgTransaction::commit() {
  open_ = false;
  connection_.exec("cannot commit", "COMMIT");
}

std::string shown_conninfo(const std::string& conninfo) {
  ParsedConninfo parsed(conninfo);
  if (parsed.options == nullptr) return "(unparsable connection string)";
  std::string shown;
  for (const std::string_view keyword : {"host", "hostaddr", "port", "dbname", "user"}) {
    for (const PQconninfoOption* option = parsed.options; option->keyword != nullptr; ++option) {
      if (keyword != option->keyword || option->val == nullptr || *option->val == '\0') continue;
      if (!shown.empty()) shown += ' ';
      shown += std::string(keyword) + "=" + option->val;
    }
  }
  return shown.empty() ? "(libpq defaults)" : shown;
}

void check_conninfo(const std::string& conninfo) {
  ParsedConninfo parsed(conninfo);
  if (parsed.options == nullptr)
    throw StoreError("libpq cannot read it" + (parsed.error.empty() ? std::string() : ": " + parsed.error));
}

}  // namespace npc
