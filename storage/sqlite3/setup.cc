/*
 * Brings an SQLite file to the schema the storage expects, and reports whether the trials table
 * has the discard column. set_up_schema holds one immediate transaction throughout. It runs the
 * whole kSchemaBatch only when version_info is absent. It then adds, in order, whatever an older
 * file may lack: the trial-number index, the discarded_at column and the discard index. Every
 * failing step returns before the commit, so nothing is committed.
 */
#include "storage/sqlite3/setup.h"

#include "storage/sqlite3/statement.h"

namespace corvane::sqlite {

// Every CREATE uses IF NOT EXISTS, and the last statement is INSERT OR IGNORE on id 1, the only id
// the CHECK allows, so running the batch on a set-up file adds nothing. The trials table here
// already has discarded_at. On a file whose trials table lacks it, CREATE TABLE is skipped and the
// discard index fails with "no such column: discarded_at".
const std::string_view kSchemaBatch =
    "CREATE TABLE IF NOT EXISTS studies (\n"
    "\tstudy_id INTEGER NOT NULL,\n"
    "\tstudy_name VARCHAR(512) NOT NULL,\n"
    "\tPRIMARY KEY (study_id)\n"
    ");\n"
    "CREATE UNIQUE INDEX IF NOT EXISTS ix_studies_study_name ON studies (study_name);\n"
    "CREATE TABLE IF NOT EXISTS version_info (\n"
    "\tversion_info_id INTEGER NOT NULL,\n"
    "\tschema_version INTEGER,\n"
    "\tlibrary_version VARCHAR(256),\n"
    "\tPRIMARY KEY (version_info_id),\n"
    "\tCHECK (version_info_id=1)\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS study_directions (\n"
    "\tstudy_direction_id INTEGER NOT NULL,\n"
    "\tdirection VARCHAR(8) NOT NULL,\n"
    "\tstudy_id INTEGER NOT NULL,\n"
    "\tobjective INTEGER NOT NULL,\n"
    "\tPRIMARY KEY (study_direction_id),\n"
    "\tUNIQUE (study_id, objective),\n"
    "\tFOREIGN KEY(study_id) REFERENCES studies (study_id)\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS trials (\n"
    "\ttrial_id INTEGER NOT NULL,\n"
    "\tnumber INTEGER,\n"
    "\tstudy_id INTEGER,\n"
    "\tstate VARCHAR(8) NOT NULL,\n"
    "\tdatetime_start DATETIME,\n"
    "\tdatetime_complete DATETIME,\n"
    "\t-- Corvane-specific column; it is not part of Velbor's SQLite schema.\n"
    "\t-- NULL means the trial is live. It hides the trial from reads and doubles as the\n"
    "\t-- synchronization cursor other processes use to pick up newly discarded trials.\n"
    "\t-- Stored as naive UTC, unlike datetime_start and datetime_complete above.\n"
    "\tdiscarded_at DATETIME,\n"
    "\tPRIMARY KEY (trial_id),\n"
    "\tFOREIGN KEY(study_id) REFERENCES studies (study_id)\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS alembic_version (\n"
    "\tversion_num VARCHAR(32) NOT NULL,\n"
    "\tCONSTRAINT alembic_version_pkc PRIMARY KEY (version_num)\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS trial_heartbeats (\n"
    "\ttrial_heartbeat_id INTEGER NOT NULL,\n"
    "\ttrial_id INTEGER NOT NULL,\n"
    "\theartbeat DATETIME NOT NULL,\n"
    "\tPRIMARY KEY (trial_heartbeat_id),\n"
    "\tUNIQUE (trial_id),\n"
    "\tFOREIGN KEY(trial_id) REFERENCES trials (trial_id)\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS \"study_user_attributes\" (\n"
    "\tstudy_user_attribute_id INTEGER NOT NULL,\n"
    "\tstudy_id INTEGER,\n"
    "\t\"key\" VARCHAR(512),\n"
    "\tvalue_json TEXT,\n"
    "\tPRIMARY KEY (study_user_attribute_id),\n"
    "\tFOREIGN KEY(study_id) REFERENCES studies (study_id),\n"
    "\tUNIQUE (study_id, \"key\")\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS \"study_system_attributes\" (\n"
    "\tstudy_system_attribute_id INTEGER NOT NULL,\n"
    "\tstudy_id INTEGER,\n"
    "\t\"key\" VARCHAR(512),\n"
    "\tvalue_json TEXT,\n"
    "\tPRIMARY KEY (study_system_attribute_id),\n"
    "\tUNIQUE (study_id, \"key\"),\n"
    "\tFOREIGN KEY(study_id) REFERENCES studies (study_id)\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS \"trial_user_attributes\" (\n"
    "\ttrial_user_attribute_id INTEGER NOT NULL,\n"
    "\ttrial_id INTEGER,\n"
    "\t\"key\" VARCHAR(512),\n"
    "\tvalue_json TEXT,\n"
    "\tPRIMARY KEY (trial_user_attribute_id),\n"
    "\tUNIQUE (trial_id, \"key\"),\n"
    "\tFOREIGN KEY(trial_id) REFERENCES trials (trial_id)\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS \"trial_system_attributes\" (\n"
    "\ttrial_system_attribute_id INTEGER NOT NULL,\n"
    "\ttrial_id INTEGER,\n"
    "\t\"key\" VARCHAR(512),\n"
    "\tvalue_json TEXT,\n"
    "\tPRIMARY KEY (trial_system_attribute_id),\n"
    "\tFOREIGN KEY(trial_id) REFERENCES trials (trial_id),\n"
    "\tUNIQUE (trial_id, \"key\")\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS \"trial_params\" (\n"
    "\tparam_id INTEGER NOT NULL,\n"
    "\ttrial_id INTEGER,\n"
    "\tparam_name VARCHAR(512),\n"
    "\tparam_value FLOAT,\n"
    "\tdistribution_json TEXT,\n"
    "\tPRIMARY KEY (param_id),\n"
    "\tFOREIGN KEY(trial_id) REFERENCES trials (trial_id),\n"
    "\tUNIQUE (trial_id, param_name)\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS \"trial_intermediate_values\" (\n"
    "\ttrial_intermediate_value_id INTEGER NOT NULL,\n"
    "\ttrial_id INTEGER NOT NULL,\n"
    "\tstep INTEGER NOT NULL,\n"
    "\tintermediate_value FLOAT,\n"
    "\tintermediate_value_type VARCHAR(7) NOT NULL,\n"
    "\tPRIMARY KEY (trial_intermediate_value_id),\n"
    "\tFOREIGN KEY(trial_id) REFERENCES trials (trial_id),\n"
    "\tUNIQUE (trial_id, step)\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS \"trial_values\" (\n"
    "\ttrial_value_id INTEGER NOT NULL,\n"
    "\ttrial_id INTEGER NOT NULL,\n"
    "\tobjective INTEGER NOT NULL,\n"
    "\tvalue FLOAT,\n"
    "\tvalue_type VARCHAR(7) NOT NULL,\n"
    "\tPRIMARY KEY (trial_value_id),\n"
    "\tFOREIGN KEY(trial_id) REFERENCES trials (trial_id),\n"
    "\tUNIQUE (trial_id, objective)\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS trials_study_id_key ON trials (study_id);\n"
    "-- This composite index is not included in Velbor's SQLite schema. Corvane adds it\n"
    "-- to efficiently refresh trials by study and trial number.\n"
    "CREATE INDEX IF NOT EXISTS trials_study_id_number_key ON trials (study_id, number);\n"
    "-- This index is not included in Velbor's SQLite schema either. Corvane adds it so that\n"
    "-- picking up trials discarded by other processes costs one range scan over the new entries\n"
    "-- instead of a scan over every discarded trial.\n"
    "CREATE INDEX IF NOT EXISTS trials_study_id_discarded_at_key ON trials (study_id, discarded_at);\n"
    "INSERT OR IGNORE INTO version_info (version_info_id, schema_version, library_version) VALUES (1, 12, "
    "'4.6.0.dev')\n";

Result<bool> probe_discarded_at_column(Connection& connection) {
  static constexpr std::string_view kPrefix = "Failed to inspect trials schema: ";
  auto info = Statement::prepare(connection, "PRAGMA table_info(trials)", kPrefix);
  if (!info) return info.error();
  for (;;) {
    auto row = info->step();
    if (!row) return row.error();
    // The rows ran out: every column was checked without a match.
    if (!*row) return false;
    auto name = info->column_text(1);
    if (!name) return name.error();
    if (*name == "discarded_at") return true;
  }
}

Status set_up_schema(Connection& connection) {
  // Immediate takes the write lock before the version_info check, so no other connection can set
  // the file up between the check and the writes.
  auto transaction =
      Transaction::begin(connection, Transaction::Kind::kImmediate, "Failed to start database initialization: ");
  if (!transaction) return transaction.error();
  auto existing =
      Statement::prepare(connection, "SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'version_info'",
                         "Failed to inspect database schema: ");
  if (!existing) return existing.error();
  auto found = existing->step();
  if (!found) return found.error();
  // Resets the probe so it is no longer an active statement on the connection while the batch and
  // ALTER TABLE run.
  existing->reset();
  if (!*found) {
    // A batch of many statements: sqlite3_exec runs them in order and stops at the first failure.
    const std::string batch(kSchemaBatch);
    // c_str() of the copy gives the NUL-terminated text sqlite3_exec needs, which a string_view
    // does not promise.
    if (int rc = sqlite3_exec(connection.handle(), batch.c_str(), nullptr, nullptr, nullptr); rc != SQLITE_OK) {
      return failure(connection, rc, "Failed to create database: ");
    }
  }
  // Repeated for files whose version_info already existed, so the batch was skipped; right after
  // the batch, IF NOT EXISTS makes it a no-op.
  if (auto status =
          execute(connection, "CREATE INDEX IF NOT EXISTS trials_study_id_number_key ON trials (study_id, number)",
                  "Failed to create trial lookup index: ");
      !status) {
    return status;
  }
  // The column must exist before the discard index is created, since that index names it. After
  // the batch, the probe finds the column and no ALTER runs.
  auto has_column = probe_discarded_at_column(connection);
  if (!has_column) return has_column.error();
  if (!*has_column) {
    // ADD COLUMN gives every existing row NULL, which the schema reads as a live trial, so the
    // upgrade hides no trial.
    if (auto status = execute(connection, "ALTER TABLE trials ADD COLUMN discarded_at DATETIME",
                              "Failed to add the discarded_at column: ");
        !status) {
      return status;
    }
  }
  if (auto status = execute(
          connection, "CREATE INDEX IF NOT EXISTS trials_study_id_discarded_at_key ON trials (study_id, discarded_at)",
          "Failed to create discard lookup index: ");
      !status) {
    return status;
  }
  // Only this commit makes the set-up visible. After an early return above, the file is left as it
  // was, as BrokenFileRollsBack checks.
  return transaction->commit("Failed to commit database initialization: ");
}

}  // namespace corvane::sqlite
