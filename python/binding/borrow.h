// A per-object borrow flag: a Python object whose C++ value is used while the interpreter is released
// (a study during ask and tell) must refuse a conflicting use from another thread at once rather than
// let two threads change it together.
//
//   SharedBorrow b(unbox<PyStudyValue>(self).borrow);
//   if (!b) return nullptr;  // RuntimeError "Already mutably borrowed" is set
//
// The flag is read and changed only with the interpreter held; a borrow may be kept across a
// GilRelease scope.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "python/binding/py_error.h"

namespace corvane::py {

class BorrowFlag {
 public:
  // >0: that many shared borrows; -1: one exclusive borrow.
  int state = 0;
};

// Shared use; fails with RuntimeError "Already mutably borrowed" while an exclusive borrow is held.
class SharedBorrow {
 public:
  explicit SharedBorrow(BorrowFlag& flag) : flag_(flag.state < 0 ? nullptr : &flag) {
    if (flag_ == nullptr) {
      raise(PyExc_RuntimeError, "Already mutably borrowed");
    } else {
      ++flag_->state;
    }
  }
  ~SharedBorrow() {
    if (flag_ != nullptr) --flag_->state;
  }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;
  explicit operator bool() const { return flag_ != nullptr; }

 private:
  BorrowFlag* flag_;
};

// Exclusive use; fails with RuntimeError "Already borrowed" while any borrow is held.
class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(BorrowFlag& flag) : flag_(flag.state != 0 ? nullptr : &flag) {
    if (flag_ == nullptr) {
      raise(PyExc_RuntimeError, "Already borrowed");
    } else {
      flag_->state = -1;
    }
  }
  ~ExclusiveBorrow() {
    if (flag_ != nullptr) flag_->state = 0;
  }
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
  explicit operator bool() const { return flag_ != nullptr; }

 private:
  BorrowFlag* flag_;
};

}  // namespace corvane::py
