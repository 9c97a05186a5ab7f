/*
 * Tests the SQLite encoding at its edges. Distribution-document faults are fed straight to
 * json_to_distribution. Value and parameter rows are either written raw through RawDb, as another
 * program would, and read through SQLite3Storage, or written through the storage and read raw. The
 * fixture opens one minimize study, and each case gets a new trial so that rows from earlier cases
 * never mix in.
 */
#include "storage/sqlite3/encoding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "storage/sqlite3/storage.h"
#include "storage/sqlite3/test_db.h"

namespace corvane {
namespace {

using testing_fakes::RawDb;
using testing_fakes::TempDir;

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(SQLiteEncodingTest, DistributionDocumentFaults) {
  struct Case {
    const char* text;
    // A failure message with this text removed, or an empty string when only a non-empty parser
    // message is required.
    const char* want;  // the message after "JSON serialization failed: "; empty: the parser's own
  };
  // The first document has trailing text after a valid object, which makes it a syntax fault. The
  // name is case-sensitive, a non-string name counts as missing, and an integer distribution
  // rejects the float 0.0 as its low.
  const Case cases[] = {
      {R"({"name":"FloatDistribution","attributes":{"low":0,"high":1,"log":false}} {})", ""},
      {R"({"name":"floatdistribution","attributes":{}})", "unknown distribution name 'floatdistribution'"},
      {R"({"name":3,"attributes":{}})", "missing 'name' field"},
      {R"({"name":"Other"})", "missing 'attributes' field"},
      {R"({"name":"IntDistribution","attributes":{"low":0.0,"high":1,"log":false}})", "invalid 'low' value"},
      {R"({"name":"FloatDistribution","attributes":{"low":0,"high":"1","log":false}})", "invalid 'high' value"},
      {R"({"name":"FloatDistribution","attributes":{"low":0,"high":1}})", "invalid 'log' value"},
      {R"({"name":"CategoricalDistribution","attributes":{"size":-1}})", "invalid 'size' or 'choices'"},
      {R"({"name":"CategoricalDistribution","attributes":{"size":4294967295}})",
       "'size' 4294967295 of parameter 'x' is above the limit of 1048576 choices"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = sqlite::json_to_distribution(c.text, "x");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), ErrorKind::kStorageError);
    const std::string& message = read.error().message();
    ASSERT_TRUE(message.starts_with("JSON serialization failed: ")) << message;
    if (*c.want) {
      // 27 is the length of "JSON serialization failed: ": 4 + 1 + 13 + 1 + 7 + 1 characters.
      EXPECT_EQ(message.substr(27), c.want);
    } else {
      EXPECT_GT(message.size(), 27u);
    }
  }
  // A "choices" array of five mixed values gives a categorical size of 5 together with its labels,
  // and "attributes" may come before "name".
  auto labels = sqlite::json_to_distribution(
      R"({"attributes":{"choices":[1,"a",null,true,2.5]},"name":"CategoricalDistribution"})", "x");
  ASSERT_TRUE(labels);
  EXPECT_EQ(labels->first, Distribution(CategoricalDistribution{5}));
  ASSERT_TRUE(labels->second);
  EXPECT_EQ(labels->second->at(1), CategoryLabel::from_string("a"));
}

class SQLiteValueRowsTest : public ::testing::Test {
 protected:
  // Members initialize in declaration order, dir_ then path_ then db_, so path_ can use dir_ and
  // the raw connection opens path_.
  SQLiteValueRowsTest() : path_(dir_.file("values.db")), db_(path_) {
    storage_ = testing_fakes::open_set_up(path_);
    study_ = (*storage_->create_new_study("s", {Direction::kMinimize})).study_id;
  }
  // A trial of the given state whose rows the test then writes as another program would.
  std::uint32_t trial(const char* state) {
    std::uint32_t id = (*storage_->create_new_trial(study_)).trial_id;
    // The state is rewritten with raw SQL, bypassing the storage, so the test can then add value
    // rows of its own.
    db_.exec("UPDATE trials SET state = '" + std::string(state) + "' WHERE trial_id = " + std::to_string(id));
    return id;
  }

  TempDir dir_;
  std::string path_;
  RawDb db_;
  std::unique_ptr<SQLite3Storage> storage_;
  std::uint32_t study_ = 0;
};

TEST_F(SQLiteValueRowsTest, ObjectiveValues) {
  struct Case {
    const char* name;
    const char* rows;  // (trial, objective, value, value_type), ..., "@" standing for the trial id
    std::vector<double> want;
    const char* error;  // message prefix, when the read fails
  };
  // Rows are inserted out of objective order but read back by objective, so objective 0 gives 1.0
  // and objective 1 gives 2.0. A COMPLETE trial with no value rows fails with a message starting
  // "Trial ".
  const Case cases[] = {
      {"objective_order", "(@, 1, 2.0, 'FINITE'), (@, 0, 1.0, 'FINITE')", {1.0, 2.0}, nullptr},
      {"integer_value", "(@, 0, 3, 'FINITE')", {3.0}, nullptr},
      {"null_positive_infinity", "(@, 0, NULL, 'INF_POS')", {kInf}, nullptr},
      {"null_negative_infinity", "(@, 0, NULL, 'INF_NEG'), (@, 1, 4.0, 'FINITE')", {-kInf, 4.0}, nullptr},
      // No number: NULL (as SQLite stores a bound NaN) or what another program wrote reads as NaN.
      {"null_finite", "(@, 0, NULL, 'FINITE')", {kNaN}, nullptr},
      {"null_of_an_unknown_type", "(@, 0, NULL, 'whatever'), (@, 1, 2.0, 'FINITE')", {kNaN, 2.0}, nullptr},
      {"text_value", "(@, 0, 'x', 'FINITE')", {kNaN}, nullptr},
      {"blob_value", "(@, 0, x'00ff', 'INF_NEG')", {-kInf}, nullptr},
      {"no_rows", nullptr, {}, "Trial "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint32_t id = trial("COMPLETE");
    if (c.rows) {
      std::string rows = c.rows;
      // Replaces every "@", not just the first, so that multi-row cases all point at this trial.
      for (std::size_t at; (at = rows.find('@')) != std::string::npos;) rows.replace(at, 1, std::to_string(id));
      db_.exec("INSERT INTO trial_values (trial_id, objective, value, value_type) VALUES " + rows);
    }
    auto read = storage_->get_trial(id);
    if (c.error) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().kind(), ErrorKind::kStorageError);
      EXPECT_TRUE(read.error().message().starts_with(c.error)) << read.error().message();
      continue;
    }
    ASSERT_TRUE(read) << read.error().to_string();
    ASSERT_TRUE(read->state.is_complete());
    const std::vector<double>& got = read->state.values();
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      // NaN never equals itself, so expected NaNs are checked with isnan.
      if (std::isnan(c.want[i])) {
        EXPECT_TRUE(std::isnan(got[i])) << got[i];
      } else {
        EXPECT_EQ(got[i], c.want[i]);
      }
    }
  }
  // Infinite values are written as they are, with "FINITE".
  std::uint32_t id = (*storage_->create_new_trial(study_)).trial_id;
  ASSERT_TRUE(storage_->set_trial_state_values(id, TrialStateValues::complete({-kInf, 0.5})));
  // Unlike intermediate values, objective infinities keep their number and the type "FINITE"; they
  // are not written as NULL with "INF_NEG".
  EXPECT_EQ(db_.rows("SELECT objective, value, value_type FROM trial_values WHERE trial_id = " + std::to_string(id)),
            (std::vector<std::vector<std::string>>{{"0", "-Inf", "FINITE"}, {"1", "0.5", "FINITE"}}));
  EXPECT_EQ((*storage_->get_trial(id)).state, TrialStateValues::complete({-kInf, 0.5}));
}

TEST_F(SQLiteValueRowsTest, IntermediateValues) {
  struct Case {
    const char* name;
    const char* row;  // step, value, type
    double want;
    const char* error;
  };
  // A lower-case type fails in the decoding, while a step of -1 makes the read fail with a query
  // error before any decoding.
  const Case cases[] = {
      {"finite", "5, 0.25, 'FINITE'", 0.25, nullptr},
      {"negative_infinity", "5, NULL, 'INF_NEG'", -kInf, nullptr},
      {"nan_whatever_the_value", "5, 0.5, 'NAN'", std::nan(""), nullptr},
      {"finite_null", "5, NULL, 'FINITE'", std::nan(""), nullptr},
      {"finite_text", "5, 'x', 'FINITE'", std::nan(""), nullptr},
      {"type_in_lower_case", "5, 1.0, 'finite'", 0, "Invalid intermediate value type: finite"},
      {"negative_step", "-1, 1.0, 'FINITE'", 0, "Database query failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint32_t id = trial("RUNNING");
    db_.exec(
        "INSERT INTO trial_intermediate_values (trial_id, step, intermediate_value, intermediate_value_type) "
        "VALUES (" +
        std::to_string(id) + ", " + c.row + ")");
    auto read = storage_->get_trial(id);
    if (c.error) {
      ASSERT_FALSE(read);
      EXPECT_TRUE(read.error().message().starts_with(c.error)) << read.error().message();
      continue;
    }
    ASSERT_TRUE(read) << read.error().to_string();
    // Every case inserts its row at step 5.
    const double got = read->intermediate_values.at(5);
    if (std::isnan(c.want)) {
      EXPECT_TRUE(std::isnan(got));
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
  // Written: not-a-number and the infinities as NULL with their type.
  std::uint32_t id = (*storage_->create_new_trial(study_)).trial_id;
  ASSERT_TRUE(storage_->set_trial_intermediate_values(id, {{0, std::nan("")}, {1, kInf}, {2, 1.5}}));
  // Writing step 2 again replaces 1.5 with -inf, leaving one row per step; the expected three rows
  // show this.
  ASSERT_TRUE(storage_->set_trial_intermediate_values(id, {{2, -kInf}}));
  EXPECT_EQ(db_.rows("SELECT step, intermediate_value, intermediate_value_type FROM trial_intermediate_values "
                     "WHERE trial_id = " +
                     std::to_string(id) + " ORDER BY step"),
            (std::vector<std::vector<std::string>>{
                {"0", "NULL", "NAN"}, {"1", "NULL", "INF_POS"}, {"2", "NULL", "INF_NEG"}}));
}

TEST_F(SQLiteValueRowsTest, ParametersRoundTrip) {
  std::uint32_t id = (*storage_->create_new_trial(study_)).trial_id;
  // The categorical value 2 is an index into three choices.
  const std::vector<std::pair<std::string, std::pair<Distribution, double>>> params = {
      {"float", {FloatDistribution{0, 1, 0.25, false}, 0.5}},
      {"log", {FloatDistribution{1e-6, 1e16, std::nullopt, true}, 3e-6}},
      {"int", {IntDistribution{-3, 9, 3, false}, 6}},
      {"cat", {CategoricalDistribution{3}, 2}},
  };
  for (const auto& [name, p] : params) ASSERT_TRUE(storage_->set_trial_param(id, study_, name, p.first, p.second));
  // Documents have sorted keys, floats written with a fraction ("1.0"), and a null step when there
  // is none.
  EXPECT_EQ(db_.one("SELECT distribution_json FROM trial_params WHERE param_name = 'float'"),
            R"({"attributes":{"high":1.0,"log":false,"low":0.0,"step":0.25},"name":"FloatDistribution"})");
  EXPECT_EQ(db_.one("SELECT distribution_json FROM trial_params WHERE param_name = 'log'"),
            R"({"attributes":{"high":1e+16,"log":true,"low":1e-6,"step":null},"name":"FloatDistribution"})");
  EXPECT_EQ(db_.one("SELECT distribution_json FROM trial_params WHERE param_name = 'cat'"),
            R"({"attributes":{"choices":[0,1,2]},"name":"CategoricalDistribution"})");
  const PersistedTrial read = *storage_->get_trial(id);
  for (const auto& [name, p] : params) {
    SCOPED_TRACE(name);
    EXPECT_EQ(read.distributions.at(name), p.first);
    EXPECT_EQ(read.params.at(name), p.second);
  }
  // Written again: one row, the second value and document.
  ASSERT_TRUE(storage_->set_trial_param(id, study_, "int", IntDistribution{-3, 9, 1, false}, 7));
  // After a rewrite, one row holds the new value and document. The value reads back as "7.0",
  // while the integer distribution's bounds have no fraction.
  EXPECT_EQ(db_.rows("SELECT param_value, distribution_json FROM trial_params WHERE param_name = 'int'"),
            (std::vector<std::vector<std::string>>{
                {"7.0", R"({"attributes":{"high":9,"log":false,"low":-3,"step":1},"name":"IntDistribution"})"}}));
}

// A categorical row carries the study's labels when all of them are stored, else the indices.
TEST_F(SQLiteValueRowsTest, CategoricalRowsCarryTheLabels) {
  std::uint32_t id = (*storage_->create_new_trial(study_)).trial_id;
  const std::vector<CategoryLabel> labels = {CategoryLabel::from_string("a"), CategoryLabel::from_int(1),
                                             CategoryLabel::from_float(2.5), CategoryLabel::from_bool(true),
                                             CategoryLabel::none()};
  // Only two of the five labels are stored, so the next document keeps plain indices.
  AttrMap some = category_labels_to_attrs("c", {labels[0], labels[1]});
  ASSERT_TRUE(storage_->set_study_attrs(study_, some, true));
  ASSERT_TRUE(storage_->set_trial_param(id, study_, "c", CategoricalDistribution{5}, 0));
  EXPECT_EQ(db_.one("SELECT distribution_json FROM trial_params"),
            R"({"attributes":{"choices":[0,1,2,3,4]},"name":"CategoricalDistribution"})");
  // Keys that only resemble the label keys change nothing.
  ASSERT_TRUE(storage_->set_study_attrs(study_,
                                        {{AttrKey::system("category_labels:c:02"), "s:x"},
                                         {AttrKey::system("CATEGORY_LABELS:c:2"), "s:x"},
                                         {AttrKey::system("category_labels:cc:2"), "s:x"}},
                                        true));
  ASSERT_TRUE(storage_->set_trial_param(id, study_, "c", CategoricalDistribution{5}, 0));
  EXPECT_EQ(db_.one("SELECT distribution_json FROM trial_params"),
            R"({"attributes":{"choices":[0,1,2,3,4]},"name":"CategoricalDistribution"})");
  AttrMap rest = category_labels_to_attrs("c", labels);
  // Drops the two labels already stored, so this write adds only the missing three. After it all
  // five are present and the document carries the labels, with none as null.
  for (const auto& [key, value] : some) rest.erase(key);
  ASSERT_TRUE(storage_->set_study_attrs(study_, rest, true));
  ASSERT_TRUE(storage_->set_trial_param(id, study_, "c", CategoricalDistribution{5}, 4));
  EXPECT_EQ(db_.one("SELECT distribution_json FROM trial_params"),
            R"({"attributes":{"choices":["a",1,2.5,true,null]},"name":"CategoricalDistribution"})");
}

}  // namespace
}  // namespace corvane
