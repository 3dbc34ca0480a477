#pragma once
// Tasks that nobody awaits (the roots given to co_spawn) end through a completion handler: a fault
// that escapes one is written to the process log instead of escaping the I/O loop.

#include <exception>
#include <string>
#include <utility>

#include "platform/log.hpp"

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

// Completion handler for co_spawn: logs "<what>: <exception text>" when the task ended by an
// exception, and nothing otherwise.
inline auto log_failure(std::string what) {
    return [what = std::move(what)](const std::exception_ptr& e) {
        if (e) platform::log_line(what + ": " + exception_text(e));
    };
}
