// Trusted files on Windows. The folder is under the user's profile, whose access list keeps
// others out by default, so it is not read here; a link (reparse point) in the file's place is
// refused, and the size limit and the new-file-and-rename write are as on POSIX.
#include "platform/trusted_file.h"

#include <windows.h>

#include <algorithm>

#include "platform/user_files.h"

namespace varnel::platform {
namespace {

// How long a writer waits for another instance to finish its own write.
constexpr int LOCK_TRIES = 250;
constexpr DWORD LOCK_NAP_MS = 20;  // 5 s in all

// Cuts at the last separator of either kind, so "a\b/c.txt" gives "a\b"; a bare name gives ".",
// the current folder.
std::string folder_of(const std::string& path) {
    const std::size_t separator = path.find_last_of("\\/");
    return separator == std::string::npos ? std::string(".") : path.substr(0, separator);
}

// Reads the thread's last error itself, so call it straight after the failing call, before another
// system call can overwrite the code.
std::string system_words(const std::string& doing, const std::string& what) {
    return "file: cannot " + doing + " (error " + std::to_string(GetLastError()) + "): " + what;
}

// Owns one handle and closes it on every way out of a scope. Validity is tested against
// INVALID_HANDLE_VALUE, which is what CreateFileA returns on failure, not null.
class Handle {
public:
    explicit Handle(HANDLE handle) : handle_(handle) {}
    ~Handle() {
        if (valid()) CloseHandle(handle_);
    }
    // A copy would close the same handle twice.
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return handle_; }

private:
    HANDLE handle_;
};

// Tells a missing file from a refused one: missing leaves error unset and text empty, while
// refused sets error. All checks are made on the open handle, so the file examined is the file
// read.
TrustedFileRead read_opened(const std::string& path, std::size_t max_bytes, std::string& text, std::string& error) {
    text.clear();
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself instead of following it; without it the
    // attribute check below would see the target.
    Handle file(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.valid()) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return TrustedFileRead::missing;
        error = system_words("open", path);
        return TrustedFileRead::refused;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file.get(), &info)) {
        error = system_words("examine", path);
        return TrustedFileRead::refused;
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        error = "file is a link, not a file of its own: " + path;
        return TrustedFileRead::refused;
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        error = "file is not a regular file: " + path;
        return TrustedFileRead::refused;
    }
    // The size comes in two 32-bit halves: high 1 and low 5 make 4294967301.
    const unsigned long long size = (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size > max_bytes) {
        error = "file is larger than " + size_in_words(max_bytes) + ": " + path;
        return TrustedFileRead::refused;
    }
    // The spare byte exposes a file that grows after the size check: with a limit of 100, a 101st
    // byte makes got exceed max_bytes and the read is refused.
    text.resize(max_bytes + 1);
    std::size_t got = 0;
    for (;;) {
        DWORD read = 0;
        // Each read asks for at most 1 MiB, which fits a DWORD; room reaches 0 once the buffer is
        // full.
        const DWORD room = static_cast<DWORD>(std::min<std::size_t>(text.size() - got, 1 << 20));
        if (room == 0) break;
        if (!ReadFile(file.get(), text.data() + got, room, &read, nullptr)) {
            error = system_words("read", path);
            text.clear();
            return TrustedFileRead::refused;
        }
        if (read == 0) break;
        got += read;
    }
    if (got > max_bytes) {
        error = "file is larger than " + size_in_words(max_bytes) + ": " + path;
        text.clear();
        return TrustedFileRead::refused;
    }
    text.resize(got);
    return TrustedFileRead::read;
}

}  // namespace

// Takes no lock: writers prepare the new text in a separate file and rename it over this path.
TrustedFileRead read_trusted_file(const std::string& path, std::size_t max_bytes, std::string& text,
                                  std::string& error) {
    return read_opened(path, max_bytes, text, error);
}

// Holds the lock across read, add and replace, so two writers cannot both start from the same old
// text and lose a line.
bool append_trusted_line(const std::string& path, const std::string& line, std::size_t max_bytes,
                         std::string& error) {
    if (!make_private_folders(folder_of(path), error)) return false;
    // The lock has its own file because path is replaced by each write, and a lock on it would
    // stay with the old file.
    const std::string lock_path = path + ".lock";
    // Sharing lets several writers open the lock file at once; LockFileEx does the excluding.
    Handle lock(CreateFileA(lock_path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!lock.valid()) {
        error = system_words("create the lock", lock_path);
        return false;
    }
    // Zeroed, it puts the locked range at offset 0; the unlock must name the same one-byte range.
    OVERLAPPED whole{};
    bool locked = false;
    for (int tries = 0; tries < LOCK_TRIES && !locked; ++tries) {
        locked = LockFileEx(lock.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &whole) != 0;
        if (!locked) Sleep(LOCK_NAP_MS);
    }
    if (!locked) {
        error = "file is being written by another program (its lock is held): " + lock_path;
        return false;
    }
    std::string text;
    // Only a refusal stops here; a missing file gives empty text, so the first line starts a new
    // file.
    if (read_opened(path, max_bytes, text, error) == TrustedFileRead::refused) return false;
    if (!add_line_within(text, line, max_bytes, path, error)) return false;
    const std::string new_path = path + ".new";
    bool written = false;
    {
        // Opened with no sharing, so the inner block must close it before the rename below can
        // succeed.
        Handle fresh(CreateFileA(new_path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                 nullptr));
        if (!fresh.valid()) {
            error = system_words("create", new_path);
            return false;
        }
        DWORD wrote = 0;
        // The flush comes before the rename, so path is not switched to data still waiting in the
        // cache.
        written = WriteFile(fresh.get(), text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr) &&
                  wrote == text.size() && FlushFileBuffers(fresh.get());
        if (!written) error = system_words("write", new_path);
    }
    if (written && !MoveFileExA(new_path.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        error = system_words("replace", path);
        written = false;
    }
    // Done before unlocking, since the next writer uses the same ".new" name and its file could be
    // deleted instead.
    if (!written) DeleteFileA(new_path.c_str());
    UnlockFileEx(lock.get(), 0, 1, 0, &whole);
    return written;
}

}  // namespace varnel::platform
