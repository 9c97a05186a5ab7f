// Whose trial a stored row is, on every storage that other processes share.
//
// The rule: a process that started a trial's run (created it running, or set it running from waiting)
// writes that trial only while the trial is still running under that run; once the trial is put back to
// waiting, or put back and started again by another process, that process's writes are refused with
// run_over(). Every other write acts on the trial by id as the store holds it at the write (same id, study
// and number): putting it back, failing it, starting it when it waits, an attribute, a parameter.
//
// A run is told apart by what the store already keeps: SQLite by the start stamped when the trial starts
// running (a trial started again gets a new one), the journal by how many starts and put backs of the
// trial its file holds up to the record that started it. Neither needs a new column or record field, so
// other programs read and write the files as before. The writer decides, before it writes; a journal's
// records, once in the file, act by id for every reader, as the format's other readers apply them.
#pragma once

#include <cstdint>
#include <source_location>

#include "core/error.h"

namespace corvane {

// What a write by the process that ran trial `trial_id` (number `number` of study `study_id`) gets once
// the trial is no longer running under its run: `started_again` when another process has started it
// since, else it was put back to waiting. Kind kTrialNotFound: the trial this process ran is not stored
// any more; nothing of the write is applied.
Error run_over(std::uint32_t trial_id, std::uint32_t study_id, std::uint32_t number, bool started_again,
               std::source_location location = std::source_location::current());

}  // namespace corvane
