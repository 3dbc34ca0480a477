// The process-layer tests' child program (built without sanitizers, whose reservations of address
// space no memory cap would admit).
//   process_child cap BYTES   first of all maps BYTES of memory, then prints "mapped" or "refused"
//                             and its address-space limit (RLIMIT_AS: a number, or "unlimited")
//   process_child echo        answers each line of its standard input, until its end (exit 0):
//                               pid       its process id
//                               exit N    ends with exit code N at once
//                               signal N  raises signal N
//                               hang      reads no more and waits until killed
//                               other     the line itself, back
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int cap(const char* bytes_text) {
    const unsigned long long bytes = std::strtoull(bytes_text, nullptr, 10);
    void* memory =
        ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    rlimit limit{};
    ::getrlimit(RLIMIT_AS, &limit);
    if (limit.rlim_cur == RLIM_INFINITY)
        std::printf("%s unlimited\n", memory == MAP_FAILED ? "refused" : "mapped");
    else
        std::printf("%s %llu\n", memory == MAP_FAILED ? "refused" : "mapped",
                    static_cast<unsigned long long>(limit.rlim_cur));
    return 0;
}

int echo() {
    char* line = nullptr;
    size_t room = 0;
    ssize_t length;
    while ((length = ::getline(&line, &room, stdin)) > 0) {
        if (std::strcmp(line, "pid\n") == 0) {
            std::printf("%d\n", static_cast<int>(::getpid()));
        } else if (std::strncmp(line, "exit ", 5) == 0) {
            std::_Exit(std::atoi(line + 5));
        } else if (std::strncmp(line, "signal ", 7) == 0) {
            std::signal(std::atoi(line + 7), SIG_DFL);
            std::raise(std::atoi(line + 7));
        } else if (std::strcmp(line, "hang\n") == 0) {
            for (;;) ::pause();
        } else {
            std::fwrite(line, 1, static_cast<size_t>(length), stdout);
        }
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "cap") == 0) return cap(argv[2]);
    if (argc == 2 && std::strcmp(argv[1], "echo") == 0) return echo();
    std::fprintf(stderr, "usage: process_child cap BYTES | echo\n");
    return 2;
}
