// Sets or unsets an environment variable for the life of the object and puts the earlier
// state back afterwards, so a test can run the agent under any environment it needs.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "support/env_readers.h"

namespace framewell::support {

class ScopedEnv {
 public:
  // nullopt unsets the variable.
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    expect_no_env_readers(name_.c_str());
    if (const char* old = std::getenv(name_.c_str())) previous_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    expect_no_env_readers(name_.c_str());
    if (previous_) {
      ::setenv(name_.c_str(), previous_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace framewell::support
