// A scratch directory of the test's own, removed at the end.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace varnel::e2e {

class ScratchDirectory {
public:
    ScratchDirectory() {
        char name[] = "varnel-e2e-XXXXXX";
        path_ = ::mkdtemp((std::filesystem::temp_directory_path() / name).string().data());
    }
    ~ScratchDirectory() { std::filesystem::remove_all(path_); }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

}  // namespace varnel::e2e
