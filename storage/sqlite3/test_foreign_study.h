// A study written into an SQLite file the way another program writes one, with no label attributes: the
// choices of its categorical parameter stand only in each parameter's distribution document. For the tests
// of a study deleted and made again under the same name while a storage holds what it read of it.
#pragma once

#include <string>
#include <vector>

#include "storage/sqlite3/test_db.h"

namespace corvane::testing_fakes {

struct ForeignTrial {
  const char* state;  // as stored: "COMPLETE" gets the objective value below
  const char* choices;  // the JSON array of the parameter "c"; its value is choice 0
  const char* start;  // datetime_start, as another program stamps it when the trial starts
  double value = 0;
};

// Writes study `name` (one minimised objective) with the trials numbered from 0, through `db`, in one
// transaction. Row ids are SQLite's: the largest present plus one.
inline void write_foreign_study(RawDb& db, const std::string& name, const std::vector<ForeignTrial>& trials) {
  std::string sql = "BEGIN; INSERT INTO studies (study_name) VALUES ('" + name +
                    "'); INSERT INTO study_directions (direction, study_id, objective) VALUES ('MINIMIZE', "
                    "last_insert_rowid(), 0);";
  const std::string study = "(SELECT study_id FROM studies WHERE study_name = '" + name + "')";
  for (std::size_t i = 0; i < trials.size(); ++i) {
    const ForeignTrial& t = trials[i];
    const bool finished = std::string(t.state) != "RUNNING" && std::string(t.state) != "WAITING";
    sql += "INSERT INTO trials (number, study_id, state, datetime_start, datetime_complete) VALUES (" +
           std::to_string(i) + ", " + study + ", '" + t.state + "', '" + t.start + "', " +
           (finished ? "'" + std::string(t.start) + "'" : std::string("NULL")) + ");";
    sql += std::string(
               "INSERT INTO trial_params (trial_id, param_name, param_value, distribution_json) VALUES ("
               "last_insert_rowid(), 'c', 0, '{\"name\": \"CategoricalDistribution\", \"attributes\": "
               "{\"choices\": ") +
           t.choices + "}}');";
    if (std::string(t.state) == "COMPLETE") {
      sql +=
          "INSERT INTO trial_values (trial_id, objective, value, value_type) VALUES ((SELECT MAX(trial_id) FROM "
          "trials), 0, " +
          std::to_string(t.value) + ", 'FINITE');";
    }
  }
  db.exec(sql + "COMMIT;");
}

// Deletes study `name` and all of its rows through `db`, in one transaction, as another program would.
inline void delete_foreign_study(RawDb& db, const std::string& name) {
  const std::string study = "(SELECT study_id FROM studies WHERE study_name = '" + name + "')";
  const std::string trials = "(SELECT trial_id FROM trials WHERE study_id = " + study + ")";
  std::string sql = "BEGIN;";
  for (const char* table : {"trial_values", "trial_intermediate_values", "trial_params", "trial_system_attributes",
                            "trial_user_attributes", "trial_heartbeats"}) {
    sql += std::string("DELETE FROM ") + table + " WHERE trial_id IN " + trials + ";";
  }
  for (const char* table : {"trials", "study_system_attributes", "study_user_attributes", "study_directions"}) {
    sql += std::string("DELETE FROM ") + table + " WHERE study_id = " + study + ";";
  }
  db.exec(sql + "DELETE FROM studies WHERE study_name = '" + name + "'; COMMIT;");
}

}  // namespace corvane::testing_fakes
