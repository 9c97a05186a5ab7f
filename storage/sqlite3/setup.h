// The schema of the SQLite file, its set-up, and the probe for the discard column.
//
// The file is laid out in Velbor's relational schema, which other programs read and write, plus one
// column (trials.discarded_at) and two indexes of corvane's own. The set-up batch is kept byte for byte as
// written: files set up by either program must look the same.
#pragma once

#include <string_view>

#include "core/error.h"
#include "storage/sqlite3/connection.h"

namespace corvane::sqlite {

// The whole set-up batch, 4,471 bytes, run as one multi-statement batch.
extern const std::string_view kSchemaBatch;

// Creates the schema when the file has none (the table version_info is the only test), then adds the
// trial-number index, the discard column and the discard index where they are missing, all in one
// immediate transaction rolled back on any failure. Errors are kStorageError in the set-up's own words.
Status set_up_schema(Connection& connection);

// Whether the table trials has the column discarded_at (false without the table). Failure:
// kStorageError "Failed to inspect trials schema: {}".
Result<bool> probe_discarded_at_column(Connection& connection);

}  // namespace corvane::sqlite
