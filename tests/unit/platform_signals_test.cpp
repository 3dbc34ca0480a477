#include "platform/signals.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <unistd.h>

#include "net.hpp"
#include "platform/log.hpp"
#include "task_scope.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The numbers of the lines each writer wrote to one file, in file order; and the lines that are
// not a writer's line at all.
struct FileLines {
    std::map<int, std::vector<int>> by_writer;
    std::vector<std::string> other;
};

FileLines read_lines(const fs::path& path) {
    const std::regex numbered(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} writer (\d+) line (\d+))");
    FileLines lines;
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        std::smatch match;
        if (std::regex_match(line, match, numbered)) {
            lines.by_writer[std::stoi(match[1].str())].push_back(std::stoi(match[2].str()));
        } else {
            lines.other.push_back(line);
        }
    }
    return lines;
}

// Waits, up to a bound that only a broken handler reaches, for `done`.
template <typename Predicate>
bool eventually(Predicate done) {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A log rotator's turn: the log file is moved away while writers go on logging, then the process
// gets SIGHUP. The lines go on in a new file at the old path: none is lost, none is written twice,
// and for each writer every line in the moved file comes before every line in the new one. The
// first signal arrives before the I/O context runs, and must wait for it instead of ending the
// process; the second one is handled by the running context.
TEST(PlatformSignals, HangupReopensTheMovedLogWithoutLosingLines) {
    std::string pattern = (fs::temp_directory_path() / "velk-hangup-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path dir = pattern;
    const fs::path path = dir / "velk-backend.log";
    const fs::path first_move = dir / "velk-backend.log.2";
    const fs::path second_move = dir / "velk-backend.log.1";
    ASSERT_TRUE(platform::open_log_file(dir.string(), "velk-backend.log").ok());

    TaskScope tasks;  // (first: it outlives the tasks the I/O context drops)
    asio::io_context ioc;
    platform::reopen_log_on_hangup(ioc, tasks);

    // Lines of a kind that allows them all: what is checked here is that none is lost.
    static constexpr LogKind writer_lines{"writer", 100'000'000};
    constexpr int writers = 3;
    std::atomic<bool> stop{false};
    std::atomic<long> written{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([w, &stop, &written] {
            for (int i = 0; !stop; ++i) {
                platform::log_line(writer_lines,
                                   "writer " + std::to_string(w) + " line " + std::to_string(i));
                ++written;
            }
        });
    }
    const auto lines_written_after = [&written](long count) {
        const long target = written + count;
        return eventually([&] { return written >= target; });
    };

    EXPECT_TRUE(lines_written_after(1000));
    fs::rename(path, first_move);
    ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
    EXPECT_TRUE(lines_written_after(1000));  // still into the moved file: the context is not running
    EXPECT_FALSE(fs::exists(path));

    // Lines reach the new file once the log has switched to it.
    const auto reopened = [&path] {
        std::error_code error;
        const auto size = fs::file_size(path, error);
        return !error && size > 0;
    };
    auto work = asio::make_work_guard(ioc);
    std::thread io_thread([&ioc] { ioc.run(); });
    EXPECT_TRUE(eventually(reopened));
    fs::rename(path, second_move);
    ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
    EXPECT_TRUE(eventually(reopened));
    EXPECT_TRUE(lines_written_after(1000));

    stop = true;
    for (std::thread& thread : threads) thread.join();
    work.reset();
    ioc.stop();
    io_thread.join();

    // Oldest first, as a rotator names them. Each file has lines; a writer may have none in one of
    // them (it may not have been scheduled then), but its lines, read across the files in order,
    // are all of its lines in the order written.
    const FileLines files[] = {read_lines(first_move), read_lines(second_move), read_lines(path)};
    for (const FileLines& file : files) {
        EXPECT_FALSE(file.by_writer.empty());
        EXPECT_TRUE(file.other.empty()) << file.other.front();
    }
    long total = 0;
    for (int w = 0; w < writers; ++w) {
        std::vector<int> numbers;
        for (const FileLines& file : files) {
            const auto found = file.by_writer.find(w);
            if (found != file.by_writer.end())
                numbers.insert(numbers.end(), found->second.begin(), found->second.end());
        }
        for (size_t i = 0; i < numbers.size(); ++i) {
            ASSERT_EQ(numbers[i], static_cast<int>(i))
                << "writer " << w << ": lost, repeated or out of order";
        }
        total += static_cast<long>(numbers.size());
    }
    EXPECT_EQ(total, written.load());

    platform::log_to_standard_error();
    fs::remove_all(dir);
}

}  // namespace
