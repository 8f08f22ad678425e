// Files of the user's that decide whom to trust (the known servers): read only when no one else
// could have changed them, and extended without ever losing a line.
#pragma once

#include <cstddef>
#include <string>

namespace varnel::platform {

enum class TrustedFileRead { read, missing, refused };

// The words in `error` read after the file's own name, the reason first and the path last
// ("file may be written by others (mode 0666, chmod go-w): PATH"), so that a short message box
// still shows the reason.

// Reads the whole file into `text`. Refused, with the reason in words in `error`, when the file
// or its folder belongs to another user (root aside) or others (group or all) may write them,
// when the file is a symlink or not a regular file, when it is larger than `max_bytes`, or when
// it cannot be read. The checks look at the opened folder and file, never again at the path.
// On Windows the folder is the user's own profile: its access list is not read, and a link
// (reparse point) is refused.
TrustedFileRead read_trusted_file(const std::string& path, std::size_t max_bytes, std::string& text,
                                  std::string& error);

// Adds one line to the file, under a lock (FILE.lock beside it) that other instances take too:
// the file is read with read_trusted_file's checks, and a new file (FILE.new) with the old text
// byte for byte, a line end after it when it had none, and the line, replaces it by a rename.
// A missing file and folder are made for the user alone. False with the reason in words; the
// file is then unchanged.
bool append_trusted_line(const std::string& path, const std::string& line, std::size_t max_bytes,
                         std::string& error);

// The text a line is appended to, with the line after it on a line of its own. False, with the
// reason naming `path`, when the result would pass `max_bytes`. Both systems' writers use it.
bool add_line_within(std::string& text, const std::string& line, std::size_t max_bytes, const std::string& path,
                     std::string& error);

// "1 MiB", "512 KiB" or "100 bytes": a size limit in words.
std::string size_in_words(std::size_t bytes);

}  // namespace varnel::platform
