#include "storage/sqlite3/statement.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "storage/sqlite3/test_db.h"

namespace corvane::sqlite {
namespace {

using testing_fakes::TempDir;

class StatementTest : public ::testing::Test {
 protected:
  StatementTest() : connection_(*Connection::open(dir_.file("rows.db"))) {
    EXPECT_TRUE(execute(connection_, "CREATE TABLE t (id INTEGER, n, r REAL, s TEXT)"));
    EXPECT_TRUE(
        execute(connection_, "INSERT INTO t VALUES (1, 7, 2.5, 'x'), (2, -1, NULL, NULL), (3, 4294967296, 3, 'z')"));
  }
  // Steps to the row of `id` in the table.
  Statement row(std::int64_t id) {
    auto stmt = Statement::prepare(connection_, "SELECT id, n, r, s FROM t WHERE id = ?");
    EXPECT_TRUE(stmt);
    stmt->bind(1, id);
    auto stepped = stmt->step();
    EXPECT_TRUE(stepped && *stepped);
    return std::move(*stmt);
  }

  TempDir dir_;
  Connection connection_;
};

TEST_F(StatementTest, ColumnsReadARow) {
  Statement first = row(1);
  auto read = first.columns<std::uint32_t, std::int64_t, std::optional<double>, std::string_view>();
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(*read, (std::tuple<std::uint32_t, std::int64_t, std::optional<double>, std::string_view>(1, 7, 2.5, "x")));
  // From a later column, an integer as a number and a text copied; a text is no number.
  auto rest = first.columns<std::optional<double>, std::optional<double>, std::string>(1);
  ASSERT_TRUE(rest) << rest.error().to_string();
  EXPECT_EQ(*rest, (std::tuple<std::optional<double>, std::optional<double>, std::string>(7.0, 2.5, "x")));
  EXPECT_EQ(std::get<0>(*first.columns<std::optional<double>>(3)), std::nullopt);

  Statement second = row(2);
  auto nulls = second.columns<std::optional<double>, std::optional<std::string_view>>(2);
  ASSERT_TRUE(nulls) << nulls.error().to_string();
  EXPECT_EQ(*nulls, (std::tuple<std::optional<double>, std::optional<std::string_view>>()));
}

// The first column that does not hold its type fails the read with its own error, whatever the columns
// after it hold.
// A text whose kept statement is in use is prepared anew for the second user, and that statement is its
// own: ending it leaves the first user's rows alone.
TEST_F(StatementTest, OneTextInUseTwice) {
  Statement first = row(1);
  {
    Statement second = row(2);
    EXPECT_EQ(*second.column_i64(0), 2);
  }
  Statement third = row(3);
  EXPECT_EQ(*first.column_i64(0), 1);
  auto id = third.column_i64(0);
  ASSERT_TRUE(id) << id.error().to_string();
  EXPECT_EQ(*id, 3);
}

TEST_F(StatementTest, ColumnsFailAtTheFirstBadColumn) {
  struct Case {
    const char* name;
    std::int64_t id;
    std::function<Status(Statement&)> read;
    std::string error;
  };
  auto status_of = [](const auto& result) { return result ? ok_status() : Status(result.error()); };
  const Case cases[] = {
      {"negative_for_unsigned", 2,
       [&](Statement& s) { return status_of(s.columns<std::uint32_t, std::uint32_t, std::string_view>()); },
       "column 1 (n) holds -1, outside the unsigned 32-bit range"},
      {"beyond_32_bits", 3, [&](Statement& s) { return status_of(s.columns<std::uint32_t>(1)); },
       "column 1 (n) holds 4294967296, outside the unsigned 32-bit range"},
      {"null_for_text", 2, [&](Statement& s) { return status_of(s.columns<std::string_view>(3)); },
       "column 3 (s) holds NULL, not text"},
      {"text_for_an_optional_integer", 1,
       [&](Statement& s) { return status_of(s.columns<std::optional<std::int64_t>>(3)); },
       "column 3 (s) holds text, not an integer"},
      {"real_for_integer", 1, [&](Statement& s) { return status_of(s.columns<std::uint32_t, std::int64_t>(1)); },
       "column 2 (r) holds a real, not an integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Statement stmt = row(c.id);
    Status status = c.read(stmt);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind(), ErrorKind::kStorageError);
    EXPECT_EQ(status.error().message(), std::string(kQueryFailed) + c.error);
  }
}

TEST_F(StatementTest, EachRowStopsAtTheFirstFailure) {
  auto stmt = Statement::prepare(connection_, "SELECT id, n FROM t ORDER BY id");
  ASSERT_TRUE(stmt);
  std::vector<std::int64_t> seen;
  auto read = [&]() -> Status {
    auto row = stmt->columns<std::int64_t, std::uint32_t>();
    if (!row) return row.error();
    seen.push_back(std::get<0>(*row));
    return ok_status();
  };
  Status status = stmt->each_row(read);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(),
            std::string(kQueryFailed) + "column 1 (n) holds -1, outside the unsigned 32-bit range");
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1}));

  // Once the rows end: every row read.
  auto all = Statement::prepare(connection_, "SELECT id FROM t ORDER BY id");
  ASSERT_TRUE(all);
  seen.clear();
  ASSERT_TRUE(all->each_row([&]() -> Status {
    seen.push_back(*all->column_i64(0));
    return ok_status();
  }));
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2, 3}));
}

TEST_F(StatementTest, LookupReadsOneValue) {
  // Parameters of each kind, bound in order.
  auto found = lookup<std::string>(connection_, "SELECT s FROM t WHERE id = ? AND r = ? AND s = ?", {3u, 3.0, "z"});
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(*found, std::optional<std::string>("z"));
  // Only the first row counts.
  EXPECT_EQ(*lookup<std::int64_t>(connection_, "SELECT id FROM t ORDER BY id DESC", {}),
            std::optional<std::int64_t>(3));

  // No row, and NULL where the type admits it, are both nullopt; NULL where it does not is the column's error.
  EXPECT_EQ(*lookup<std::int64_t>(connection_, "SELECT id FROM t WHERE id = ?", {404}), std::nullopt);
  EXPECT_EQ(*lookup<std::optional<double>>(connection_, "SELECT r FROM t WHERE id = ?", {2}), std::nullopt);
  EXPECT_EQ(*lookup<std::optional<std::uint32_t>>(connection_, "SELECT MAX(id) FROM t WHERE id > ?", {3}),
            std::nullopt);
  EXPECT_EQ(*lookup<std::optional<std::uint32_t>>(connection_, "SELECT MAX(id) FROM t", {}),
            std::optional<std::uint32_t>(3));
  auto strict = lookup<std::string>(connection_, "SELECT s FROM t WHERE id = ?", {2});
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().message(), std::string(kQueryFailed) + "column 0 (s) holds NULL, not text");

  // A failure is raised where the lookup was called.
  const int line = __LINE__ + 1;
  auto failed = lookup<std::int64_t>(connection_, "SELECT missing FROM t", {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), std::string(kQueryFailed) + "no such column: missing");
  EXPECT_EQ(failed.error().location().line(), static_cast<std::uint_least32_t>(line));
}

}  // namespace
}  // namespace corvane::sqlite
