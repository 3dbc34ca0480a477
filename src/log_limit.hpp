#pragma once
// How much of a flood of lines reaches the process log. A client can make the service log a line
// per request (a preload's outcome, with the model name it chose), and it must not be able to fill
// the disk that way. Two rules, both counting what they hold back so that the log still tells how
// much happened:
//
// 1. The same text is written at most once a second. Its repeats within that second are held
//    back and counted; once the second has passed, the next flush point reports them: the text
//    again, followed by " ... (repeated N times)" (a single repeat is written as it was, only
//    later). A flush point is the next line of any text, or flush_log_lines().
// 2. Lines of one kind share an allowance: `burst` lines at once, then one a second (a token
//    bucket that regains a line each second, up to `burst`). Every line counts, the reports of
//    rule 1 included: else a client that repeats each of the texts it got written would be
//    reported once a second for each. Rule 1 alone would not bound a flood of lines that differ
//    only in a value the client chose (84,912 preloads of as many model names in 10 s were 38 MB);
//    the kind does, whatever the values. Lines beyond the allowance (and the repeats whose report
//    finds it spent) are held back and counted, the last one's text kept; when the allowance
//    allows again, at a flush point, that text is written followed by " ... (last of N similar
//    lines)" (or, when all were the same text, " ... (repeated N times)"). Lines of no kind of
//    their own share the default kind, whose burst (64) lets a start-up or a batch of preloads
//    through whole.
//
// So a kind writes at most `burst` lines, and then one a second, however its lines come. The state
// is small: rule 1 remembers only texts written in the last second (or with repeats to report),
// which the allowances bound, and rule 2 one record per kind, kinds being the program's own
// constants.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// A kind of log line, named by the program (never by a client), with its burst.
struct LogKind {
    std::string_view name;
    unsigned burst = 1;
};

// Lines of no kind of their own.
inline constexpr LogKind default_log_kind{"", 64};

struct LogLimits {
    using Clock = std::chrono::steady_clock;

    struct Allowance;
    struct Recent {  // a text written less than a second ago, or with repeats to report
        Clock::time_point written;
        std::uint64_t repeats = 0;  // held back since
        Allowance* kind = nullptr;  // of the line written
    };
    struct Allowance {  // of one kind
        unsigned burst = 1;
        unsigned lines = 0;
        Clock::time_point counted;  // when `lines` was last brought up to date
        std::uint64_t held = 0;     // lines held back since the kind's last line
        std::string last;           // the text of the last one held back
        bool all_same = true;       // whether every held line had the text `last`
    };

    std::map<std::string, Recent, std::less<>> recent;
    // Each writing of a text of `recent`, oldest first, so that what is due is found at the front;
    // an older writing of a text written again since is passed over there.
    std::deque<std::pair<Clock::time_point, const std::string*>> written;
    std::map<std::string, Allowance, std::less<>> kinds;
};

// The messages to write for a line of `kind` with the text `message` at the time `now`, appended
// to `out` in order: the reports that are due (as flush_log_lines() gives them), then the line
// itself unless it is held back.
void limit_log_line(LogLimits& limits, const LogKind& kind, std::string_view message,
                    LogLimits::Clock::time_point now, std::vector<std::string>& out);

// The reports of held-back lines that are due at `now`, appended to `out`.
void flush_log_lines(LogLimits& limits, LogLimits::Clock::time_point now, std::vector<std::string>& out);
