#include "test_support/environment.h"

#include <cstdlib>

void SetVariable(const char *name, const std::optional<std::string> &value) {
#ifdef _WIN32
  // An empty value removes the variable on Windows: the program takes an
  // empty variable as unset, so that is the same to it.
  _putenv_s(name, value ? value->c_str() : "");
#else
  if (value)
    setenv(name, value->c_str(), 1);
  else
    unsetenv(name);
#endif
}

std::optional<std::string> VariableValue(const char *name) {
  const char *value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}
