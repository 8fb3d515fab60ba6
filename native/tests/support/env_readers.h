// The process environment may change only while no thread of a test can read it: glibc's
// setenv frees the array that a concurrent getenv (sqlite, std::filesystem, localtime, a
// stand-in server's handler) is walking, and the reader crashes at random. Test threads
// hold an EnvReader while they run; ScopedEnv and TempHome end the test program, saying
// what changed, when they would change the environment under one.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace framewell::support {

inline std::atomic<int>& env_readers() {
  static std::atomic<int> count{0};
  return count;
}

class EnvReader {
 public:
  EnvReader() { env_readers().fetch_add(1); }
  ~EnvReader() { env_readers().fetch_sub(1); }
  EnvReader(const EnvReader&) = delete;
  EnvReader& operator=(const EnvReader&) = delete;
};

// Aborts rather than failing the test: the change is undefined behaviour already, and a
// fixture's destructor cannot report a failure any other way.
inline void expect_no_env_readers(const char* changed) {
  if (const int readers = env_readers().load(); readers > 0) {
    std::fprintf(stderr,
                 "a test changes %s while %d of its threads may read the environment; set it "
                 "before they start and put it back after they stop\n",
                 changed, readers);
    std::abort();
  }
}

}  // namespace framewell::support
