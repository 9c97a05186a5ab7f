/*
 * Tests DirectoryTrialQueue against a real temporary directory: the shape and order of its file
 * names, how file names become ids, failures of the folders and of the moves it depends on,
 * refusal of base paths that name no directory, and forked processes draining one queue. Each test
 * opens its queue at a nested base, so open must also make the missing parents. Ids are checked
 * both through dequeue and through the names left in "pending" and "processing", since taking an
 * id renames its file from one folder into the other.
 */
#include "storage/directory_queue.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "storage/journal/test_util.h"
#include "storage/test_processes.h"

namespace corvane {
namespace {

using journal_testing::TempDir;
using journal_testing::write_file;
using test_processes::ChildProcess;
using test_processes::exit_code;

// Sorted so the list can be compared with dequeue order and with a list taken from another folder.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class DirectoryTrialQueueTest : public testing::Test {
 protected:
  DirectoryTrialQueue open_queue() {
    auto queue = DirectoryTrialQueue::open(dir_.file("queue/nested"));
    EXPECT_TRUE(queue.ok()) << queue.error().to_string();
    return std::move(*queue);
  }
  TempDir dir_;
};

TEST_F(DirectoryTrialQueueTest, FirstInFirstOut) {
  DirectoryTrialQueue queue = open_queue();
  for (std::uint32_t id : {7u, 3u, 7u}) ASSERT_TRUE(queue.enqueue(id));
  std::vector<std::string> pending = names_in(queue.pending_dir());
  ASSERT_EQ(pending.size(), 3u);
  for (const std::string& name : pending) {
    // 32 hex digits of clock, 16 of counter, 10 decimal digits of id and two underscores: 32 + 1 +
    // 16 + 1 + 10 = 60.
    EXPECT_EQ(name.size(), 60u);
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef_"), std::string::npos) << name;
  }
  // The id field starts at 32 + 1 + 16 + 1 = 50; the first name by sort order belongs to the first
  // id queued.
  EXPECT_EQ(pending[0].substr(50), "0000000007");
  // Another queue object on the same directory sees the same files.
  DirectoryTrialQueue other = open_queue();
  EXPECT_EQ(*other.dequeue(), 7u);
  EXPECT_EQ(*queue.dequeue(), 3u);
  EXPECT_EQ(*queue.dequeue(), 7u);
  // A take keeps the file's name, so the taken names are exactly the names that were pending.
  EXPECT_EQ(names_in(queue.processing_dir()), pending);
  auto empty = queue.dequeue();
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().kind(), ErrorKind::kTrialQueueEmpty);
  EXPECT_EQ(names_in(queue.processing_dir()).size(), 3u);
}

TEST_F(DirectoryTrialQueueTest, FileNamesThatGiveNoId) {
  DirectoryTrialQueue queue = open_queue();
  struct Case {
    const char* name;
    std::optional<std::uint32_t> id;
  };
  const Case cases[] = {
      {"0_0_+0000000042", 42},          {"1_0_12_extra", 12},   {"2_0_12a", std::nullopt}, {"3_0_-1", std::nullopt},
      {"4_0_4294967296", std::nullopt}, {"5_0_", std::nullopt}, {"x", std::nullopt},       {"6_0_\xff", std::nullopt},
  };
  // All files exist before the first take, so they come out in byte order, not in the order
  // listed: "6_0_\xff" ('6') sorts before "x", but both give no id, so the checks still line up.
  for (const Case& c : cases) write_file(queue.pending_dir() + "/" + c.name, "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = queue.dequeue();
    if (c.id) {
      ASSERT_TRUE(id.ok()) << id.error().to_string();
      EXPECT_EQ(*id, *c.id);
    } else {
      ASSERT_FALSE(id.ok());
      // The file was taken before its name was read, so every bad name still ends up in
      // "processing", as the count at the end shows.
      EXPECT_EQ(id.error().kind(), ErrorKind::kUnexpected);
      EXPECT_EQ(id.error().message().rfind("Invalid trial queue filename: \"", 0), 0u) << id.error().message();
    }
  }
  // An empty queue reports kTrialQueueEmpty without a message.
  EXPECT_EQ(queue.dequeue().error().message(), "");
  EXPECT_EQ(names_in(queue.processing_dir()).size(), std::size(cases));
}

TEST_F(DirectoryTrialQueueTest, MissingOrBlockedDirectories) {
  DirectoryTrialQueue queue = open_queue();
  std::filesystem::remove(queue.pending_dir());
  // open fails with ENOENT, not EEXIST, so enqueue returns at once instead of trying another name.
  EXPECT_EQ(queue.enqueue(1).error().message(), "Failed to create trial file: No such file or directory (os error 2)");
  EXPECT_EQ(queue.dequeue().error().message(),
            "Failed to read pending directory: No such file or directory (os error 2)");

  write_file(dir_.file("plain"), "");
  // Making "plain/pending" under a regular file fails with ENOTDIR.
  EXPECT_EQ(DirectoryTrialQueue::open(dir_.file("plain")).error().message(),
            "Failed to create pending directory: Not a directory (os error 20)");
  std::filesystem::create_directories(dir_.file("base/pending"));
  write_file(dir_.file("base/processing"), "");
  // "pending" already exists and is accepted as it is, so the error comes from the second folder.
  EXPECT_EQ(DirectoryTrialQueue::open(dir_.file("base")).error().message(),
            "Failed to create processing directory: Not a directory (os error 20)");
}

// A clean-up that removes the processing folder must not hide the waiting ids: the folder is made again
// and the id handed out. Any other failed move is an error, and the id stays pending.
TEST_F(DirectoryTrialQueueTest, ATakeThatCannotMoveItsFile) {
  DirectoryTrialQueue queue = open_queue();
  ASSERT_TRUE(queue.enqueue(4));
  ASSERT_TRUE(queue.enqueue(5));
  // With the folder gone, the rename fails with ENOENT while the file is still pending; take makes
  // the folder again and the first id, 4, is handed out.
  std::filesystem::remove_all(queue.processing_dir());
  auto id = queue.dequeue();
  ASSERT_TRUE(id.ok()) << id.error().to_string();
  EXPECT_EQ(*id, 4u);
  EXPECT_EQ(names_in(queue.processing_dir()).size(), 1u);

  std::filesystem::remove_all(queue.processing_dir());
  // A regular file in the folder's place makes the rename fail with ENOTDIR, which take does not
  // retry, so id 5 stays pending.
  write_file(queue.processing_dir(), "");
  auto blocked = queue.dequeue();
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(
      blocked.error().to_string().rfind("StorageError: Failed to move trial file: Not a directory (os error 20)", 0),
      0u)
      << blocked.error().to_string();
  EXPECT_EQ(names_in(queue.pending_dir()).size(), 1u);
}

// A base the system would take for another directory (cut at its NUL byte, or the working directory for
// an empty one) is refused before anything is made, in the working directory too.
TEST_F(DirectoryTrialQueueTest, ABaseThatNamesNoDirectoryIsRefusedBeforeAnythingIsMade) {
  struct Case {
    const char* name;
    std::string base;
    const char* error;
  };
  const Case cases[] = {
      {"nul_byte", dir_.file(std::string("q\0b", 3)), "the path contains a NUL byte"},
      {"empty", "", "the path is empty"},
  };
  const std::filesystem::path was = std::filesystem::current_path();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Running inside the temporary directory means anything an empty base made would show up in
    // dir_.entries().
    std::filesystem::current_path(dir_.path());
    auto queue = DirectoryTrialQueue::open(c.base);
    // Restored before the asserts, so a failed ASSERT cannot leave later tests in the wrong
    // working directory.
    std::filesystem::current_path(was);
    ASSERT_FALSE(queue.ok());
    EXPECT_EQ(queue.error().kind(), ErrorKind::kStorageError);
    EXPECT_EQ(queue.error().message(), c.error);
    EXPECT_TRUE(dir_.entries().empty());
  }
}

TEST_F(DirectoryTrialQueueTest, ProcessesDrainingOneQueueTakeEachIdOnce) {
  constexpr int kIds = 1000, kTakers = 4;
  DirectoryTrialQueue queue = open_queue();
  for (std::uint32_t id = 0; id < kIds; ++id) ASSERT_TRUE(queue.enqueue(id));
  const std::string out = dir_.file("taken-");
  std::vector<ChildProcess> children;
  for (int k = 0; k < kTakers; ++k) {
    // Each forked child opens its own queue object on the shared folder; only the rename decides
    // which child gets a file.
    children.push_back(ChildProcess::fork([&, k] {
      auto mine = DirectoryTrialQueue::open(dir_.file("queue/nested"));
      std::string taken;
      while (true) {
        auto id = mine->dequeue();
        if (!id) {
          write_file(out + std::to_string(k), taken);
          // A child exits 0 only when it stopped on an empty queue; any other error fails the wait
          // check below.
          return id.error().kind() == ErrorKind::kTrialQueueEmpty ? 0 : 1;
        }
        taken += std::to_string(*id) + "\n";
      }
    }));
  }
  for (ChildProcess& child : children) EXPECT_EQ(exit_code(child.wait()), 0);
  std::multiset<int> all;
  for (int k = 0; k < kTakers; ++k) {
    for (const std::string& line : journal_testing::lines_of(journal_testing::read_file(out + std::to_string(k)))) {
      all.insert(std::stoi(line));
    }
  }
  // A thousand entries with a count of one each means no id was lost or handed out twice.
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kIds));
  for (int id = 0; id < kIds; ++id) EXPECT_EQ(all.count(id), 1u) << id;
}

}  // namespace
}  // namespace corvane
