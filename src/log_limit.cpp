#include "log_limit.hpp"

#include <algorithm>

namespace {

using Clock = LogLimits::Clock;
using Allowance = LogLimits::Allowance;
constexpr Clock::duration second = std::chrono::seconds(1);

std::string reported(std::string_view text, std::string_view note) {
    if (text.ends_with('\n')) text.remove_suffix(1);  // the note goes on the line's own end
    std::string line;
    line.reserve(text.size() + note.size() + 6);
    return line.append(text).append(" ... (").append(note).append(")");
}

std::string repeated(std::string_view text, std::uint64_t times) {
    if (times == 1) return std::string(text);
    return reported(text, "repeated " + std::to_string(times) + " times");
}

// Brings the kind's allowance up to date: a line regained for each whole second since it was last
// counted, up to the burst.
void regain(Allowance& allowance, Clock::time_point now) {
    if (allowance.lines >= allowance.burst) {
        allowance.counted = now;
        return;
    }
    const auto seconds = (now - allowance.counted) / second;
    if (seconds <= 0) return;
    const auto lines = std::min<decltype(seconds)>(seconds, allowance.burst - allowance.lines);
    allowance.lines += static_cast<unsigned>(lines);
    allowance.counted = allowance.lines >= allowance.burst ? now : allowance.counted + seconds * second;
}

// Takes a line from the allowance; false when it has none.
bool take_line(Allowance& allowance, Clock::time_point now) {
    regain(allowance, now);
    if (allowance.lines == 0) return false;
    --allowance.lines;
    return true;
}

// Holds back `count` lines of the kind, the last of them `text`.
void hold(Allowance& allowance, std::string_view text, std::uint64_t count) {
    allowance.all_same = allowance.held == 0 || (allowance.all_same && allowance.last == text);
    allowance.last.assign(text);
    allowance.held += count;
}

Allowance& allowance_of(LogLimits& limits, const LogKind& kind, Clock::time_point now) {
    auto found = limits.kinds.find(kind.name);
    if (found == limits.kinds.end()) {
        Allowance allowance;
        allowance.burst = allowance.lines = std::max(kind.burst, 1u);
        allowance.counted = now;
        found = limits.kinds.emplace(std::string(kind.name), std::move(allowance)).first;
    }
    return found->second;
}

// Writes `text`, a line of `kind` that has had its line of the allowance: it opens its second of
// rule 1. (A text already there, with repeats still to report, keeps them.)
void write_line(LogLimits& limits, Allowance& kind, std::string text, Clock::time_point now,
                std::vector<std::string>& out) {
    auto entry = limits.recent.try_emplace(text).first;
    entry->second.written = now;
    entry->second.kind = &kind;
    limits.written.emplace_back(now, &entry->first);
    out.push_back(std::move(text));
}

}  // namespace

void flush_log_lines(LogLimits& limits, Clock::time_point now, std::vector<std::string>& out) {
    while (!limits.written.empty() && now - limits.written.front().first >= second) {
        const auto [when, text] = limits.written.front();
        limits.written.pop_front();
        const auto entry = limits.recent.find(*text);
        LogLimits::Recent& recent = entry->second;
        if (recent.written != when) continue;  // written again since
        if (recent.repeats > 0 && take_line(*recent.kind, now)) {
            out.push_back(repeated(entry->first, recent.repeats));
            recent.written = now;
            recent.repeats = 0;
            limits.written.emplace_back(now, &entry->first);
            continue;
        }
        if (recent.repeats > 0) hold(*recent.kind, entry->first, recent.repeats);
        limits.recent.erase(entry);
    }
    for (auto& [name, allowance] : limits.kinds) {
        if (allowance.held == 0 || !take_line(allowance, now)) continue;
        std::string line =
            allowance.all_same
                ? repeated(allowance.last, allowance.held)
                : reported(allowance.last, "last of " + std::to_string(allowance.held) + " similar lines");
        allowance.held = 0;
        allowance.all_same = true;
        allowance.last.clear();
        write_line(limits, allowance, std::move(line), now, out);
    }
}

void limit_log_line(LogLimits& limits, const LogKind& kind, std::string_view message, Clock::time_point now,
                    std::vector<std::string>& out) {
    flush_log_lines(limits, now, out);
    if (const auto recent = limits.recent.find(message); recent != limits.recent.end()) {
        ++recent->second.repeats;  // within its second: flush_log_lines() has dropped older ones
        return;
    }
    Allowance& allowance = allowance_of(limits, kind, now);
    if (!take_line(allowance, now)) {
        hold(allowance, message, 1);
        return;
    }
    write_line(limits, allowance, std::string(message), now, out);
}
