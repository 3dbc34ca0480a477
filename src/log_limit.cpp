#include "log_limit.hpp"

#include <algorithm>

namespace {

using Clock = LogLimits::Clock;
constexpr Clock::duration second = std::chrono::seconds(1);

std::string reported(std::string_view text, std::string_view note) {
    if (text.ends_with('\n')) text.remove_suffix(1);  // the note goes on the line's own end
    std::string line;
    line.reserve(text.size() + note.size() + 5);
    return line.append(text).append(" ... (").append(note).append(")");
}

std::string repeated(std::string_view text, std::uint64_t times) {
    if (times == 1) return std::string(text);
    return reported(text, "repeated " + std::to_string(times) + " times");
}

// Brings the kind's allowance up to date: a line regained for each whole second since it was last
// counted, up to the burst.
void regain(LogLimits::Allowance& allowance, Clock::time_point now) {
    const unsigned burst = allowance.burst;
    if (allowance.lines >= burst) {
        allowance.counted = now;
        return;
    }
    const auto seconds = (now - allowance.counted) / second;
    if (seconds <= 0) return;
    const auto lines = std::min<decltype(seconds)>(seconds, burst - allowance.lines);
    allowance.lines += static_cast<unsigned>(lines);
    allowance.counted = allowance.lines >= burst ? now : allowance.counted + seconds * second;
}

LogLimits::Allowance& allowance_of(LogLimits& limits, const LogKind& kind, Clock::time_point now) {
    auto found = limits.kinds.find(kind.name);
    if (found == limits.kinds.end()) {
        LogLimits::Allowance allowance;
        allowance.burst = allowance.lines = std::max(kind.burst, 1u);
        allowance.counted = now;
        found = limits.kinds.emplace(std::string(kind.name), std::move(allowance)).first;
    }
    regain(found->second, now);
    return found->second;
}

// Writes `text` now: it opens its second of rule 1. (A text already there, with repeats still to
// report, keeps them.)
void write_line(LogLimits& limits, std::string text, Clock::time_point now, std::vector<std::string>& out) {
    auto entry = limits.recent.try_emplace(text).first;
    entry->second.written = now;
    limits.written.emplace_back(now, &entry->first);
    out.push_back(std::move(text));
}

}  // namespace

void flush_log_lines(LogLimits& limits, Clock::time_point now, std::vector<std::string>& out) {
    while (!limits.written.empty() && now - limits.written.front().first >= second) {
        const auto [when, text] = limits.written.front();
        limits.written.pop_front();
        const auto entry = limits.recent.find(*text);
        if (entry->second.written != when) continue;  // written again since
        if (entry->second.repeats == 0) {
            limits.recent.erase(entry);
            continue;
        }
        out.push_back(repeated(entry->first, entry->second.repeats));
        entry->second = {now, 0};
        limits.written.emplace_back(now, &entry->first);
    }
    for (auto& [name, allowance] : limits.kinds) {
        if (allowance.held == 0) continue;
        regain(allowance, now);
        if (allowance.lines == 0) continue;
        --allowance.lines;
        std::string line =
            allowance.all_same
                ? repeated(allowance.last, allowance.held)
                : reported(allowance.last, "last of " + std::to_string(allowance.held) + " similar lines");
        allowance.held = 0;
        allowance.all_same = true;
        allowance.last.clear();
        write_line(limits, std::move(line), now, out);
    }
}

void limit_log_line(LogLimits& limits, const LogKind& kind, std::string_view message, Clock::time_point now,
                    std::vector<std::string>& out) {
    flush_log_lines(limits, now, out);
    if (const auto recent = limits.recent.find(message); recent != limits.recent.end()) {
        ++recent->second.repeats;  // within its second: flush_log_lines() has dropped older ones
        return;
    }
    LogLimits::Allowance& allowance = allowance_of(limits, kind, now);
    if (allowance.lines == 0) {
        allowance.all_same = allowance.held == 0 || (allowance.all_same && allowance.last == message);
        allowance.last.assign(message);
        ++allowance.held;
        return;
    }
    --allowance.lines;
    write_line(limits, std::string(message), now, out);
}
