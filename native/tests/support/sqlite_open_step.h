// Runs a step once, at the moment SQLite's Unix VFS next opens a file: after every check
// Connection::open makes of the path and before the open that reads it, so a test can put
// another file in the path's place in between. It wraps whatever open the VFS has (the
// program's own, once a connection has been opened) through SQLite's public
// xSetSystemCall, and puts that open back when it ends.
#pragma once

#include <sqlite3.h>

#include <functional>
#include <stdexcept>
#include <utility>

namespace framewell::support {

class SqliteOpenStep {
 public:
  explicit SqliteOpenStep(std::function<void()> step) {
    vfs_ = sqlite3_vfs_find("unix");
    if (vfs_ == nullptr || vfs_->iVersion < 3) throw std::runtime_error("no unix VFS");
    wrapped_ = reinterpret_cast<OpenCall>(vfs_->xGetSystemCall(vfs_, "open"));
    step_ = std::move(step);
    if (vfs_->xSetSystemCall(vfs_, "open", reinterpret_cast<sqlite3_syscall_ptr>(&open)) !=
        SQLITE_OK)
      throw std::runtime_error("the VFS's open cannot be replaced");
  }
  ~SqliteOpenStep() {
    vfs_->xSetSystemCall(vfs_, "open", reinterpret_cast<sqlite3_syscall_ptr>(wrapped_));
    step_ = nullptr;
  }
  SqliteOpenStep(const SqliteOpenStep&) = delete;
  SqliteOpenStep& operator=(const SqliteOpenStep&) = delete;

 private:
  using OpenCall = int (*)(const char*, int, int);

  static int open(const char* path, int flags, int mode) {
    if (auto step = std::exchange(step_, nullptr)) step();
    return wrapped_(path, flags, mode);
  }

  sqlite3_vfs* vfs_ = nullptr;
  static inline OpenCall wrapped_ = nullptr;
  static inline std::function<void()> step_;
};

}  // namespace framewell::support
