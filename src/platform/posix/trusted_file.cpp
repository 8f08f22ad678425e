// Trusted files on POSIX: the folder opened first, the file opened inside it without following
// a link, and every check made on what was opened.
#include "platform/trusted_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/posix/unique_fd.h"
#include "platform/user_files.h"

namespace varnel::platform {
namespace {

// How long a writer waits for another instance to finish its own write.
constexpr int LOCK_TRIES = 250;
constexpr long LOCK_NAP_NS = 20'000'000;  // 20 ms: 5 s in all

struct PathParts {
    std::string folder;
    std::string name;
};

PathParts split_path(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

std::string octal_mode(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Why `what` ("file" or "folder", at `path`) could be changed by someone else, or empty.
std::string ownership_problem(const struct stat& status, const std::string& what, const std::string& path) {
    if (status.st_uid != ::geteuid() && status.st_uid != 0) {
        return what + " belongs to another user (uid " + std::to_string(status.st_uid) + "): " + path;
    }
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return what + " may be written by others (mode " + octal_mode(status.st_mode) + ", chmod go-w): " + path;
    }
    return {};
}

std::string system_words(const std::string& doing, const std::string& what, int error_number) {
    return "file: cannot " + doing + " (" + std::strerror(error_number) + "): " + what;
}

// The opened folder, or an invalid one with `missing` or `error` set.
UniqueFd open_checked_folder(const std::string& folder, bool& missing, std::string& error) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) {
        missing = errno == ENOENT;
        if (!missing) error = system_words("open its folder", folder, errno);
        return {};
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) {
        error = system_words("examine its folder", folder, errno);
        return {};
    }
    error = ownership_problem(status, "folder", folder);
    return error.empty() ? std::move(fd) : UniqueFd{};
}

struct OpenedText {
    TrustedFileRead result = TrustedFileRead::refused;
    mode_t mode = 0600;
};

// Reads `name` inside the opened folder with the checks of read_trusted_file.
OpenedText read_in_folder(int folder_fd, const std::string& name, const std::string& path, std::size_t max_bytes,
                          std::string& text, std::string& error) {
    text.clear();
    // Non-blocking, so that a FIFO put in the file's place cannot hold the client.
    UniqueFd fd(::openat(folder_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid()) {
        if (errno == ENOENT) return {TrustedFileRead::missing};
        error = errno == ELOOP ? "file is a symbolic link, not a file of its own: " + path
                               : system_words("open", path, errno);
        return {};
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) {
        error = system_words("examine", path, errno);
        return {};
    }
    if (!S_ISREG(status.st_mode)) {
        error = "file is not a regular file: " + path;
        return {};
    }
    error = ownership_problem(status, "file", path);
    if (!error.empty()) return {};
    const auto too_big = [&] {
        error = "file is larger than " + size_in_words(max_bytes) + ": " + path;
        return OpenedText{};
    };
    if (static_cast<std::uintmax_t>(status.st_size) > max_bytes) return too_big();
    text.resize(static_cast<std::size_t>(status.st_size) + 1);
    std::size_t got = 0;
    for (;;) {
        if (got == text.size()) text.resize(std::min(text.size() * 2, max_bytes + 1));
        const ssize_t read = ::read(fd.get(), text.data() + got, text.size() - got);
        if (read < 0 && errno == EINTR) continue;
        if (read < 0) {
            error = system_words("read", path, errno);
            text.clear();
            return {};
        }
        if (read == 0) break;
        got += static_cast<std::size_t>(read);
        if (got > max_bytes) return too_big();  // it grew while being read
    }
    text.resize(got);
    return {TrustedFileRead::read, status.st_mode & 07777};
}

bool write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

// The lock other instances take before they write the same file; invalid with `error` set.
UniqueFd take_lock(int folder_fd, const std::string& name, const std::string& path, std::string& error) {
    UniqueFd lock(::openat(folder_fd, (name + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock.valid()) {
        error = system_words("create the lock", path + ".lock", errno);
        return {};
    }
    for (int tries = 0; tries < LOCK_TRIES; ++tries) {
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) return lock;
        if (errno != EWOULDBLOCK && errno != EINTR) {
            error = system_words("lock", path + ".lock", errno);
            return {};
        }
        const timespec nap{0, LOCK_NAP_NS};
        ::nanosleep(&nap, nullptr);
    }
    error = "file is being written by another program (its lock is held): " + path + ".lock";
    return {};
}

}  // namespace

TrustedFileRead read_trusted_file(const std::string& path, std::size_t max_bytes, std::string& text,
                                  std::string& error) {
    const PathParts parts = split_path(path);
    bool missing = false;
    const UniqueFd folder = open_checked_folder(parts.folder, missing, error);
    if (!folder.valid()) return missing ? TrustedFileRead::missing : TrustedFileRead::refused;
    return read_in_folder(folder.get(), parts.name, path, max_bytes, text, error).result;
}

bool append_trusted_line(const std::string& path, const std::string& line, std::size_t max_bytes,
                         std::string& error) {
    const PathParts parts = split_path(path);
    if (!make_private_folders(parts.folder, error)) return false;
    bool missing = false;
    const UniqueFd folder = open_checked_folder(parts.folder, missing, error);
    if (!folder.valid()) {
        if (missing) error = system_words("open its folder", parts.folder, ENOENT);
        return false;
    }
    const UniqueFd lock = take_lock(folder.get(), parts.name, path, error);
    if (!lock.valid()) return false;
    std::string text;
    const OpenedText current = read_in_folder(folder.get(), parts.name, path, max_bytes, text, error);
    if (current.result == TrustedFileRead::refused) return false;
    if (!add_line_within(text, line, max_bytes, path, error)) return false;
    // Only the lock's holder writes the new file: one left by a writer that died is stale.
    const std::string new_name = parts.name + ".new";
    ::unlinkat(folder.get(), new_name.c_str(), 0);
    UniqueFd fresh(::openat(folder.get(), new_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fresh.valid()) {
        error = system_words("create", path + ".new", errno);
        return false;
    }
    const auto fail = [&](const char* doing) {
        error = system_words(doing, path + ".new", errno);
        ::unlinkat(folder.get(), new_name.c_str(), 0);
        return false;
    };
    // The old file's permissions stay (they passed the checks); a new file is the user's alone.
    if (::fchmod(fresh.get(), current.mode & ~static_cast<mode_t>(S_IWGRP | S_IWOTH)) != 0) return fail("set the mode of");
    errno = 0;
    if (!write_all(fresh.get(), text)) {
        if (errno == 0) errno = ENOSPC;
        return fail("write");
    }
    // Once synced, the text is on the disk: closing has nothing left to report.
    if (::fsync(fresh.get()) != 0) return fail("write");
    fresh.reset();
    if (::renameat(folder.get(), new_name.c_str(), folder.get(), parts.name.c_str()) != 0) {
        const int rename_errno = errno;
        ::unlinkat(folder.get(), new_name.c_str(), 0);
        error = system_words("replace", path, rename_errno);
        return false;
    }
    ::fsync(folder.get());  // the rename itself; a failure here loses nothing that was there
    return true;
}

}  // namespace varnel::platform
