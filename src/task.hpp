#pragma once
// What a task that ended by an exception says of it: a fault that escapes a task is written to the
// process log (task_scope.hpp, platform/log.hpp) instead of escaping the I/O loop.

#include <exception>
#include <string>

// The text of an exception, for a log line.
inline std::string exception_text(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "unknown exception";
    }
}
