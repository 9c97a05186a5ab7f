/*
 * Tests the schema set-up against a copy of the batch written out by hand and against what SQLite
 * stores in the file. A new file is compared statement by statement with sqlite_master through
 * stored_definitions, and a second set-up must leave the schema_of snapshot unchanged. A file
 * shaped like the other program's is built by cutting this program's own column and indexes from
 * the expected batch; it must gain them while keeping its rows and version values. A file the
 * batch cannot finish must roll back whole. Path handling covers NUL bytes, missing directories
 * and "file:" URIs.
 */
#include "storage/sqlite3/setup.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "storage/sqlite3/storage.h"
#include "storage/sqlite3/test_db.h"

namespace corvane {
namespace {

using testing_fakes::RawDb;
using testing_fakes::TempDir;

// The schema written out from its description, independently of the code.
const std::string kExpectedBatch = R"(CREATE TABLE IF NOT EXISTS studies (
	study_id INTEGER NOT NULL,
	study_name VARCHAR(512) NOT NULL,
	PRIMARY KEY (study_id)
);
CREATE UNIQUE INDEX IF NOT EXISTS ix_studies_study_name ON studies (study_name);
CREATE TABLE IF NOT EXISTS version_info (
	version_info_id INTEGER NOT NULL,
	schema_version INTEGER,
	library_version VARCHAR(256),
	PRIMARY KEY (version_info_id),
	CHECK (version_info_id=1)
);
CREATE TABLE IF NOT EXISTS study_directions (
	study_direction_id INTEGER NOT NULL,
	direction VARCHAR(8) NOT NULL,
	study_id INTEGER NOT NULL,
	objective INTEGER NOT NULL,
	PRIMARY KEY (study_direction_id),
	UNIQUE (study_id, objective),
	FOREIGN KEY(study_id) REFERENCES studies (study_id)
);
CREATE TABLE IF NOT EXISTS trials (
	trial_id INTEGER NOT NULL,
	number INTEGER,
	study_id INTEGER,
	state VARCHAR(8) NOT NULL,
	datetime_start DATETIME,
	datetime_complete DATETIME,
	-- Corvane-specific column; it is not part of Velbor's SQLite schema.
	-- NULL means the trial is live. It hides the trial from reads and doubles as the
	-- synchronization cursor other processes use to pick up newly discarded trials.
	-- Stored as naive UTC, unlike datetime_start and datetime_complete above.
	discarded_at DATETIME,
	PRIMARY KEY (trial_id),
	FOREIGN KEY(study_id) REFERENCES studies (study_id)
);
CREATE TABLE IF NOT EXISTS alembic_version (
	version_num VARCHAR(32) NOT NULL,
	CONSTRAINT alembic_version_pkc PRIMARY KEY (version_num)
);
CREATE TABLE IF NOT EXISTS trial_heartbeats (
	trial_heartbeat_id INTEGER NOT NULL,
	trial_id INTEGER NOT NULL,
	heartbeat DATETIME NOT NULL,
	PRIMARY KEY (trial_heartbeat_id),
	UNIQUE (trial_id),
	FOREIGN KEY(trial_id) REFERENCES trials (trial_id)
);
CREATE TABLE IF NOT EXISTS "study_user_attributes" (
	study_user_attribute_id INTEGER NOT NULL,
	study_id INTEGER,
	"key" VARCHAR(512),
	value_json TEXT,
	PRIMARY KEY (study_user_attribute_id),
	FOREIGN KEY(study_id) REFERENCES studies (study_id),
	UNIQUE (study_id, "key")
);
CREATE TABLE IF NOT EXISTS "study_system_attributes" (
	study_system_attribute_id INTEGER NOT NULL,
	study_id INTEGER,
	"key" VARCHAR(512),
	value_json TEXT,
	PRIMARY KEY (study_system_attribute_id),
	UNIQUE (study_id, "key"),
	FOREIGN KEY(study_id) REFERENCES studies (study_id)
);
CREATE TABLE IF NOT EXISTS "trial_user_attributes" (
	trial_user_attribute_id INTEGER NOT NULL,
	trial_id INTEGER,
	"key" VARCHAR(512),
	value_json TEXT,
	PRIMARY KEY (trial_user_attribute_id),
	UNIQUE (trial_id, "key"),
	FOREIGN KEY(trial_id) REFERENCES trials (trial_id)
);
CREATE TABLE IF NOT EXISTS "trial_system_attributes" (
	trial_system_attribute_id INTEGER NOT NULL,
	trial_id INTEGER,
	"key" VARCHAR(512),
	value_json TEXT,
	PRIMARY KEY (trial_system_attribute_id),
	FOREIGN KEY(trial_id) REFERENCES trials (trial_id),
	UNIQUE (trial_id, "key")
);
CREATE TABLE IF NOT EXISTS "trial_params" (
	param_id INTEGER NOT NULL,
	trial_id INTEGER,
	param_name VARCHAR(512),
	param_value FLOAT,
	distribution_json TEXT,
	PRIMARY KEY (param_id),
	FOREIGN KEY(trial_id) REFERENCES trials (trial_id),
	UNIQUE (trial_id, param_name)
);
CREATE TABLE IF NOT EXISTS "trial_intermediate_values" (
	trial_intermediate_value_id INTEGER NOT NULL,
	trial_id INTEGER NOT NULL,
	step INTEGER NOT NULL,
	intermediate_value FLOAT,
	intermediate_value_type VARCHAR(7) NOT NULL,
	PRIMARY KEY (trial_intermediate_value_id),
	FOREIGN KEY(trial_id) REFERENCES trials (trial_id),
	UNIQUE (trial_id, step)
);
CREATE TABLE IF NOT EXISTS "trial_values" (
	trial_value_id INTEGER NOT NULL,
	trial_id INTEGER NOT NULL,
	objective INTEGER NOT NULL,
	value FLOAT,
	value_type VARCHAR(7) NOT NULL,
	PRIMARY KEY (trial_value_id),
	FOREIGN KEY(trial_id) REFERENCES trials (trial_id),
	UNIQUE (trial_id, objective)
);
CREATE INDEX IF NOT EXISTS trials_study_id_key ON trials (study_id);
-- This composite index is not included in Velbor's SQLite schema. Corvane adds it
-- to efficiently refresh trials by study and trial number.
CREATE INDEX IF NOT EXISTS trials_study_id_number_key ON trials (study_id, number);
-- This index is not included in Velbor's SQLite schema either. Corvane adds it so that
-- picking up trials discarded by other processes costs one range scan over the new entries
-- instead of a scan over every discarded trial.
CREATE INDEX IF NOT EXISTS trials_study_id_discarded_at_key ON trials (study_id, discarded_at);
INSERT OR IGNORE INTO version_info (version_info_id, schema_version, library_version) VALUES (1, 12, '4.6.0.dev')
)";

// What SQLite keeps in sqlite_master for the CREATE statements of a batch: the text from the keyword on,
// without "IF NOT EXISTS" and without the comment lines above it.
std::vector<std::string> stored_definitions(const std::string& batch) {
  // Splits at each ";\n", so the final INSERT, which has no such ending, is never taken. Leading
  // "--" lines are peeled off, while the tab-indented comments inside CREATE TABLE trials stay,
  // since SQLite keeps a statement's inner text as written. For example, "CREATE INDEX IF NOT
  // EXISTS trials_study_id_key ON trials (study_id)" becomes "CREATE INDEX trials_study_id_key ON
  // trials (study_id)".
  std::vector<std::string> out;
  std::size_t begin = 0;
  for (std::size_t end; (end = batch.find(";\n", begin)) != std::string::npos; begin = end + 2) {
    std::string statement = batch.substr(begin, end - begin);
    while (statement.starts_with("--")) statement.erase(0, statement.find('\n') + 1);
    // At most one kind matches a statement, because "CREATE INDEX " is not a prefix of "CREATE
    // UNIQUE INDEX ...".
    for (const char* kind : {"CREATE TABLE ", "CREATE UNIQUE INDEX ", "CREATE INDEX "}) {
      const std::string with = std::string(kind) + "IF NOT EXISTS ";
      if (statement.starts_with(with)) out.push_back(kind + statement.substr(with.size()));
    }
  }
  return out;
}

// Ordered by rowid, which follows creation order, so two snapshots are equal only when the same
// objects were made in the same order with the same text.
std::vector<std::vector<std::string>> schema_of(const std::string& path) {
  RawDb db(path);
  return db.rows("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY rowid");
}

// Opening alone sets up nothing; the schema comes only from create_database, as
// NewFileGetsTheWholeSchema checks.
std::unique_ptr<SQLite3Storage> open(const std::string& path) {
  auto storage = SQLite3Storage::new_with_option(path, false);
  EXPECT_TRUE(storage) << storage.error().to_string();
  return std::move(*storage);
}

TEST(SQLiteSetUpTest, NewFileGetsTheWholeSchema) {
  // Pins the expected text to the 4,471 bytes the header states, so an edit to either copy shows
  // here before the byte comparison.
  ASSERT_EQ(kExpectedBatch.size(), 4471u);
  EXPECT_EQ(sqlite::kSchemaBatch, kExpectedBatch);

  TempDir dir;
  const std::string path = dir.file("new.db");
  auto storage = open(path);
  ASSERT_TRUE(std::filesystem::exists(path));
  // The file exists after opening but holds no table.
  EXPECT_TRUE(schema_of(path).empty()) << "opening creates no table";
  EXPECT_FALSE(storage->has_discarded_at_column());

  ASSERT_TRUE(storage->create_database());
  EXPECT_TRUE(storage->has_discarded_at_column());
  RawDb db(path);
  std::vector<std::string> stored;
  // The sql IS NOT NULL filter drops SQLite's automatic indexes for UNIQUE constraints, which have
  // no stored text and match no batch statement.
  for (const auto& row : db.rows("SELECT sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY rowid")) {
    stored.push_back(row[0]);
  }
  EXPECT_EQ(stored, stored_definitions(kExpectedBatch));
  EXPECT_EQ(db.rows("SELECT * FROM version_info"), (std::vector<std::vector<std::string>>{{"1", "12", "4.6.0.dev"}}));
  EXPECT_EQ(db.one("SELECT COUNT(*) FROM alembic_version"), "0");
  // Nothing changed by PRAGMA: the file keeps SQLite's defaults.
  EXPECT_EQ(db.one("PRAGMA journal_mode"), "delete");

  // A second run changes nothing.
  const auto before = schema_of(path);
  // A new storage on the set-up file finds version_info, so the batch is skipped and each IF NOT
  // EXISTS step finds its object already there.
  ASSERT_TRUE(open(path)->create_database());
  EXPECT_EQ(schema_of(path), before);
  // INSERT OR IGNORE on id 1 never adds a second version row.
  EXPECT_EQ(db.one("SELECT COUNT(*) FROM version_info"), "1");
}

// A file set up by the other program: its own tables and rows, without the discard column and the two
// indexes of corvane's own.
TEST(SQLiteSetUpTest, OlderFileGainsTheColumnAndIndexes) {
  TempDir dir;
  const std::string path = dir.file("older.db");
  std::string batch = kExpectedBatch;
  auto drop = [&batch](const std::string& text) {
    std::size_t at = batch.find(text);
    ASSERT_NE(at, std::string::npos) << text;
    batch.erase(at, text.size());
  };
  // Drops each tab-indented comment line, the four inside CREATE TABLE trials, from the tab
  // through its newline.
  for (std::size_t at; (at = batch.find("\t-- ")) != std::string::npos;) batch.erase(at, batch.find('\n', at) + 1 - at);
  drop("\tdiscarded_at DATETIME,\n");
  // One pass suffices. The first "\n--" is the comment before trials_study_id_number_key, and the
  // erase runs through the newline before INSERT. That removes both added index statements with
  // their comments and leaves "...(study_id);\nINSERT", after which the loop finds nothing.
  for (std::size_t at; (at = batch.find("\n--")) != std::string::npos;) {
    batch.erase(at + 1, batch.find("\nINSERT", at) - at);
  }
  {
    RawDb db(path);
    db.exec(batch);
    // These are values no set-up writes, so the check below shows the existing version row is left
    // alone.
    db.exec("UPDATE version_info SET schema_version = 99, library_version = 'other'");
    // The first study takes rowid 1, which the trial's study_id then refers to.
    db.exec("INSERT INTO studies (study_name) VALUES ('kept')");
    db.exec("INSERT INTO trials (number, study_id, state) VALUES (0, 1, 'RUNNING')");
  }
  auto storage = open(path);
  // The column is absent until create_database adds it.
  EXPECT_FALSE(storage->has_discarded_at_column());
  ASSERT_TRUE(storage->create_database());
  EXPECT_TRUE(storage->has_discarded_at_column());
  RawDb db(path);
  EXPECT_EQ(db.rows("SELECT schema_version, library_version FROM version_info"),
            (std::vector<std::vector<std::string>>{{"99", "other"}}));
  EXPECT_EQ(db.rows("SELECT study_name FROM studies"), (std::vector<std::vector<std::string>>{{"kept"}}));
  // The added column reads NULL for the trial that was already there, so it stays live.
  EXPECT_EQ(db.rows("SELECT number, state, discarded_at FROM trials"),
            (std::vector<std::vector<std::string>>{{"0", "RUNNING", "NULL"}}));
  // The LIKE picks the three trials_study_id_ indexes: the one the older file had plus the two the
  // set-up added.
  EXPECT_EQ(db.rows("SELECT name FROM sqlite_master WHERE name LIKE 'trials_study_id_%' ORDER BY name"),
            (std::vector<std::vector<std::string>>{
                {"trials_study_id_discarded_at_key"}, {"trials_study_id_key"}, {"trials_study_id_number_key"}}));
}

// A trials table without the discard column and no version_info: the batch fails at the discard index,
// and the whole set-up is rolled back.
TEST(SQLiteSetUpTest, BrokenFileRollsBack) {
  // version_info is missing, so the batch runs. CREATE TABLE IF NOT EXISTS trials skips the
  // existing table that lacks discarded_at, and the discard index near the end of the batch fails.
  TempDir dir;
  const std::string path = dir.file("broken.db");
  RawDb db(path);
  db.exec("CREATE TABLE trials (trial_id INTEGER NOT NULL, number INTEGER, study_id INTEGER, state VARCHAR(8))");
  const auto before = schema_of(path);
  Status status = open(path)->create_database();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().kind(), ErrorKind::kStorageError);
  // The set-up's prefix, followed by SQLite's own message.
  EXPECT_EQ(status.error().message(), "Failed to create database: no such column: discarded_at");
  // Tables the batch created before failing, such as studies, are gone again.
  EXPECT_EQ(schema_of(path), before);
  // The lock is gone: another connection can write at once.
  db.exec("BEGIN IMMEDIATE; ROLLBACK");
}

TEST(SQLiteSetUpTest, Paths) {
  TempDir dir;
  // Three bytes with a NUL in the middle. The expected message is built with its length of 48 so
  // that the embedded NUL takes part in the comparison.
  auto nul = SQLite3Storage::new_with_option(std::string("a\0b", 3), false);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().kind(), ErrorKind::kStorageError);
  EXPECT_EQ(nul.error().message(), std::string("Failed to open a\0b: the path contains a NUL byte", 48));

  // SQLite creates no missing directories, so the open fails with SQLite's message after the path.
  auto missing_dir = SQLite3Storage::new_with_option(dir.file("no/such/dir.db"), false);
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error().message(),
            "Failed to open " + dir.file("no/such/dir.db") + ": unable to open database file");

  // A "file:" URI is opened as one, query parameters included.
  const std::string path = dir.file("uri.db");
  ASSERT_TRUE(open("file:" + path)->create_database());
  // The mode=ro query parameter reaches SQLite: reads succeed, and the first write is refused with
  // SQLite's read-only message behind the storage's "Database query failed: " prefix.
  auto read_only = SQLite3Storage::new_with_option("file:" + path + "?mode=ro", false);
  ASSERT_TRUE(read_only) << read_only.error().to_string();
  EXPECT_TRUE((*read_only)->get_studies());
  auto refused = (*read_only)->create_new_study("s", {Direction::kMinimize});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Database query failed: attempt to write a readonly database");
}

}  // namespace
}  // namespace corvane
