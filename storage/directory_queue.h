// A trial queue kept as empty files in a directory, so that several processes feed and drain one queue.
//
// Each queued id is a file in "{base}/pending" named "{ns:032x}_{counter:016x}_{id:010}": the wall
// clock in nanoseconds, a process-wide counter and the trial id, so names sort in the order they were
// made. Taking an id renames its file into "{base}/processing"; the rename decides which of several
// takers gets it, and the loser moves on to the next name. Taken files stay in "processing"; a
// "processing" folder that a clean-up removed is made again by the next take.
//
// Thread safety: none of its own; used under the queue lock (core/trial_queue.h).
#pragma once

#include <string>

#include "core/trial_queue.h"

namespace corvane {

class DirectoryTrialQueue : public TrialQueue {
 public:
  // Makes both directories with every missing parent; existing ones are taken as they are. Errors:
  // "Failed to create pending directory: {}", "Failed to create processing directory: {}", and, before
  // anything is made, check_os_path's error (os_error.h) for a path with a NUL byte and kStorageError
  // "the path is empty" for an empty one.
  static Result<DirectoryTrialQueue> open(const std::string& base_dir);

  // "Failed to create trial file: {}" when the file cannot be made for a reason other than its name
  // being taken (which retries with a new name).
  Status enqueue(std::uint32_t trial_id) override;
  // The id whose file name sorts first; kTrialQueueEmpty when there is none. Errors: "Failed to read
  // pending directory: {}", "Failed to move trial file: {}", "Failed to create processing directory:
  // {}" when a missing processing folder cannot be made again, and kUnexpected "Invalid trial queue
  // filename: {}" for a taken file whose name gives no id (the file stays in "processing").
  Result<std::uint32_t> dequeue() override;

  const std::string& pending_dir() const { return pending_; }
  const std::string& processing_dir() const { return processing_; }

 private:
  DirectoryTrialQueue(std::string pending, std::string processing)
      : pending_(std::move(pending)), processing_(std::move(processing)) {}
  // Moves the pending file `name` into processing: true when moved, false when it was gone.
  Result<bool> take(const std::string& name);

  std::string pending_;
  std::string processing_;
};

}  // namespace corvane
