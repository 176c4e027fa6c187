/*
 * Saves a variable's previous value before overwriting it, then restores or unsets it on
 * destruction; a failing setenv throws.
 */
#include "velmur_testing/scoped_env.hpp"

#include <stdlib.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace velmur::testing {

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  // Copied now, since getenv's pointer need not survive the setenv that follows.
  if (const char* old = ::getenv(name_.c_str())) old_ = old;
  if (::setenv(name_.c_str(), value.c_str(), 1) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot set " + name_);
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

}  // namespace velmur::testing
