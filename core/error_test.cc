#include "core/error.h"

#include <gtest/gtest.h>

#include <source_location>
#include <string>

namespace corvane {
namespace {

TEST(ErrorTest, DisplayText) {
  struct Case {
    const char* name;
    ErrorKind kind;
    std::string message;
    std::string want_head;  // the text before " (at "
  };
  const Case cases[] = {
      {"first_kind", ErrorKind::kObjectiveError, "bad", "ObjectiveError: bad"},
      {"with_message", ErrorKind::kStorageError, "disk full", "StorageError: disk full"},
      {"kind_15", ErrorKind::kIncompatibleDistribution, "", "IncompatibleDistribution"},
      {"empty_message_has_no_colon", ErrorKind::kTrialQueueEmpty, "", "TrialQueueEmpty"},
      {"last_kind", ErrorKind::kImportanceEvaluatorError, "x", "ImportanceEvaluatorError: x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto here = std::source_location::current();
    Error error(c.kind, c.message, here);
    // The path is relative to the source tree, whatever the build directory.
    EXPECT_EQ(error.to_string(), c.want_head + " (at core/error_test.cc:" + std::to_string(here.line()) + ")");
  }
}

TEST(ErrorTest, RecordsTheCreatingStatement) {
  const unsigned line = __LINE__ + 1;
  Error error(ErrorKind::kUnexpected);
  EXPECT_EQ(error.location().line(), line);
  EXPECT_EQ(std::string(error.location().file_name()), "core/error_test.cc");
}

// One wording for every poisoned lock: the operation's words, then the failure text; made where it is called.
TEST(ErrorTest, PoisonedLockError) {
  const unsigned line = __LINE__ + 1;
  Error error = poisoned_lock_error(ErrorKind::kSamplerError, "Failed to acquire RNG guard");
  EXPECT_EQ(error.kind(), ErrorKind::kSamplerError);
  EXPECT_EQ(error.message(), "Failed to acquire RNG guard: poisoned lock: another task failed inside");
  EXPECT_EQ(error.location().line(), line);
  EXPECT_EQ(poisoned_lock_error(ErrorKind::kStorageError, "").message(), "poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace corvane
