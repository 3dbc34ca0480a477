// The process-layer tests' child program (built without sanitizers, whose reservations of address
// space no memory cap would admit).
//   process_child cap BYTES   first of all maps BYTES of memory, then prints "mapped" or "refused"
//                             and its address-space limit (RLIMIT_AS: a number, or "unlimited")
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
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

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "cap") == 0) return cap(argv[2]);
    std::fprintf(stderr, "usage: process_child cap BYTES\n");
    return 2;
}
