// Environment variables set or cleared for one test, for the tests of every module: the old
// values come back however the test ends, so a failed assertion leaves no socket or folder of a
// removed temporary folder to the tests after it.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kiv::util {

class EnvGuard {
  public:
    EnvGuard() = default;
    // One variable for the whole scope.
    EnvGuard(const char* name, const char* value) { set(name, value); }
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

    // A null value clears the variable.
    void set(const char* name, const char* value) {
        const char* old = std::getenv(name);
        saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    void set(const char* name, const std::string& value) { set(name, value.c_str()); }

    // Newest first, so a variable set twice gets its first old value back.
    ~EnvGuard() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
    }

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace kiv::util
