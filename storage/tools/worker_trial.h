// The trial that the SQLite worker runs and the storage benchmark times: five parameters of every kind,
// one intermediate value, one user attribute, then the told value.
#pragma once

#include <unistd.h>

#include <string>

#include "core/storage_lock.h"
#include "core/study.h"

namespace corvane::tools {

// Each step returns its error at once, so an early failure leaves the asked trial untold; ok comes
// back only after tell succeeds.
inline Status run_worker_trial(const Study& study) {
  auto trial = study.ask();
  if (!trial) return trial.error();
  auto x = trial->suggest("x", FloatDistribution{-5, 5, std::nullopt, false});
  if (!x) return x.error();
  auto lr = trial->suggest("lr", FloatDistribution{0.00001, 1, std::nullopt, true});
  if (!lr) return lr.error();
  auto s = trial->suggest("s", FloatDistribution{0, 1, 0.25, false});
  if (!s) return s.error();
  auto n = trial->suggest("n", IntDistribution{1, 10, 1, true});
  if (!n) return n.error();
  auto c = trial->suggest_categorical_enum(
      "c", {CategoryLabel::from_string("a"), CategoryLabel::from_int(1), CategoryLabel::from_float(2.5),
            CategoryLabel::from_bool(true), CategoryLabel::none()});
  if (!c) return c.error();
  {
    // The storage lock lives only in this block, so it is let go before set_user_attr and tell
    // run.
    auto locked = lock_storage(*study.storage(), ErrorKind::kStorageError, "");
    if (!locked) return locked.error();
    auto& storage = *locked;
    // Step 0 stores x squared; for example, x = 2 stores 4.
    if (auto status = storage->set_trial_intermediate_values(trial->trial_id(), {{0, *x * *x}}); !status) {
      return status;
    }
  }
  // The process id tells which worker ran this trial.
  if (auto status = trial->set_user_attr("worker", std::to_string(getpid())); !status) return status;
  // The value is x squared plus n, lr and s; for example, x = 2, n = 3, lr = 0.01 and s = 0.25
  // give 7.26.
  auto told = study.tell(trial->number(), TrialStateValues::complete({((*x * *x + *n) + *lr) + *s}));
  if (!told) return told.error();
  return ok_status();
}

}  // namespace corvane::tools
