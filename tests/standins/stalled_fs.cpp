// A file system that answers lookups but never a read, as a network mount whose server stopped
// answering: `stalled-fs MOUNTPOINT` mounts (in the foreground, until it is killed or unmounted) a
// directory that holds one regular file, "stalled.png", of 1000 bytes. Looking it up, its status
// and opening it are answered at once; a read of it is taken and never answered, so the reader
// waits until this process ends. Writes "mounted\n" to standard output once the mount is in place,
// and "read\n" for each read it takes.

#define FUSE_USE_VERSION 35
#include <fuse_lowlevel.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr fuse_ino_t root = FUSE_ROOT_ID;
constexpr fuse_ino_t file = 2;
constexpr const char* file_name = "stalled.png";

bool status_of(fuse_ino_t inode, struct stat& status) {
    status = {};
    status.st_ino = inode;
    if (inode == root) {
        status.st_mode = S_IFDIR | 0755;
        status.st_nlink = 2;
    } else if (inode == file) {
        status.st_mode = S_IFREG | 0644;
        status.st_nlink = 1;
        status.st_size = 1000;
    } else {
        return false;
    }
    return true;
}

void on_lookup(fuse_req_t request, fuse_ino_t parent, const char* name) {
    fuse_entry_param entry{};
    if (parent != root || std::strcmp(name, file_name) != 0 || !status_of(file, entry.attr)) {
        fuse_reply_err(request, ENOENT);
        return;
    }
    entry.ino = file;
    fuse_reply_entry(request, &entry);
}

void on_getattr(fuse_req_t request, fuse_ino_t inode, fuse_file_info*) {
    struct stat status {};
    if (!status_of(inode, status)) {
        fuse_reply_err(request, ENOENT);
        return;
    }
    fuse_reply_attr(request, &status, 0.0);
}

void on_open(fuse_req_t request, fuse_ino_t inode, fuse_file_info* info) {
    if (inode != file) {
        fuse_reply_err(request, EISDIR);
        return;
    }
    info->direct_io = 1;  // every read comes here, none from the page cache
    fuse_reply_open(request, info);
}

// Taken, never answered: the loop goes on serving lookups meanwhile.
void on_read(fuse_req_t, fuse_ino_t, std::size_t, off_t, fuse_file_info*) {
    std::printf("read\n");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: stalled-fs MOUNTPOINT\n");
        return 2;
    }
    fuse_lowlevel_ops operations{};
    operations.lookup = on_lookup;
    operations.getattr = on_getattr;
    operations.open = on_open;
    operations.read = on_read;
    char* program = argv[0];
    fuse_args args = FUSE_ARGS_INIT(1, &program);
    fuse_session* session = fuse_session_new(&args, &operations, sizeof(operations), nullptr);
    if (session == nullptr) return 1;
    if (fuse_set_signal_handlers(session) != 0 || fuse_session_mount(session, argv[1]) != 0) {
        fuse_session_destroy(session);
        return 1;
    }
    std::printf("mounted\n");
    std::fflush(stdout);
    const int result = fuse_session_loop(session);
    fuse_session_unmount(session);
    fuse_remove_signal_handlers(session);
    fuse_session_destroy(session);
    return result == 0 ? 0 : 1;
}
