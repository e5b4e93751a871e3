// Environment variables of the test process, set for one scope.
#pragma once

#include <optional>
#include <string>

// Sets an environment variable of this process, or removes it (nullopt).
void SetVariable(const char *name, const std::optional<std::string> &value);

// The variable as it stands, or nullopt.
std::optional<std::string> VariableValue(const char *name);

// Sets a variable for one scope and puts the old value back after it.
class ScopedVariable {
 public:
  ScopedVariable(const char *name, const std::optional<std::string> &value)
      : name_(name), saved_(VariableValue(name)) {
    SetVariable(name, value);
  }
  ~ScopedVariable() { SetVariable(name_, saved_); }
  ScopedVariable(const ScopedVariable &) = delete;
  ScopedVariable &operator=(const ScopedVariable &) = delete;

 private:
  const char *name_;
  std::optional<std::string> saved_;
};
