// Where script mode and saved servers take a password from: a command held to a time limit, a
// file no one else may read, and an environment variable that does not outlive its reading.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "shell/script_password.h"

namespace varnel::shell {
namespace {

namespace fs = std::filesystem;

// Runs password_from_command and script_password against real child processes, files with chosen
// modes and this process's own environment. Each call fills a SecretText and an error text; a
// command stopped for time or a refused file must leave the password empty. The environment is
// shared by the whole process, so the fixture unsets VARNEL_PASSWORD before and after each test.
// Where several sources are given, a file goes before the variable and the variable before a
// command.
class PasswordSources : public ::testing::Test {
protected:
    void SetUp() override {
        std::string name = (fs::temp_directory_path() / "varnel-password-XXXXXX").string();
        ASSERT_NE(::mkdtemp(name.data()), nullptr);
        folder_ = name;
        ::unsetenv("VARNEL_PASSWORD");
    }
    void TearDown() override {
        ::unsetenv("VARNEL_PASSWORD");
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    fs::path folder_;
};

TEST_F(PasswordSources, ACommandPastItsTimeIsKilledAndFails) {
    const std::string pid_file = (folder_ / "pid").string();
    struct Case {
        const char* name;
        std::string script;
    };
    // exec turns the shell into sleep under the same process id, so the id written by echo is that
    // of the program to be stopped. In the second case exec >&- closes the output first: the
    // reader sees the end of the text, yet the time limit must still cover the wait for the exit.
    const Case cases[] = {
        {"silent", "echo $$ > " + pid_file + "; exec sleep 30"},
        // The password came, but the program keeps running with its output closed.
        {"output closed", "echo $$ > " + pid_file + "; echo secret; exec >&-; exec sleep 30"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the second case could read the id left by the first.
        fs::remove(pid_file);
        platform::SecretText password;
        std::string error;
        EXPECT_FALSE(password_from_command({"sh", "-c", c.script}, 300, password, error));
        EXPECT_EQ(error, "the password command failed: sh took longer than 300 ms and was stopped");
        EXPECT_TRUE(password.view().empty());
        // The program is gone, not left behind.
        std::ifstream pid_text(pid_file);
        pid_t pid = 0;
        ASSERT_TRUE(pid_text >> pid);
        // Signal 0 only asks whether the process exists. A killed child that nobody has waited for
        // still exists, so ESRCH shows that it was reaped as well.
        EXPECT_EQ(::kill(pid, 0), -1);
        EXPECT_EQ(errno, ESRCH);
    }
}

TEST_F(PasswordSources, ACommandWithinItsTimeGivesItsFirstLine) {
    platform::SecretText password;
    std::string error;
    // The doubled backslashes reach printf as written, and printf turns them into newlines. Only
    // the text before the first one is the password.
    ASSERT_TRUE(password_from_command({"printf", "s3cret\\nnext line\\n"}, 10'000, password, error)) << error;
    EXPECT_EQ(password.view(), "s3cret");
    EXPECT_FALSE(password_from_command({"false"}, 10'000, password, error));
    EXPECT_EQ(error, "the password command failed: false ended with status 1");
}

TEST_F(PasswordSources, AFileOthersMayReadIsRefused) {
    const std::string path = (folder_ / "password").string();
    std::ofstream(path) << "s3cret\n";
    struct Case {
        mode_t mode;
        const char* refusal;  // null: read
    };
    const Case cases[] = {
        {0600, nullptr},
        {0400, nullptr},
        {0620, nullptr},  // others may write it, but not learn it
        {0640, "mode 0640"},
        {0604, "mode 0604"},
        {0644, "mode 0644"},
    };
    for (const Case& c : cases) {
        // The trace shows the mode in decimal: 0640 appears as 416.
        SCOPED_TRACE(c.mode);
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        platform::SecretText password;
        std::string error;
        // The command is empty and the variable unset, so a refused file has nothing to fall back
        // on.
        const bool read = script_password(path, {}, 1000, password, error);
        if (c.refusal == nullptr) {
            EXPECT_TRUE(read) << error;
            EXPECT_EQ(password.view(), "s3cret");
        } else {
            EXPECT_FALSE(read);
            EXPECT_EQ(error, "the password file " + path + " may be read by other users (" + c.refusal +
                                 "; chmod go-rw " + path + "): not used");
            EXPECT_TRUE(password.view().empty());
        }
    }
}

TEST_F(PasswordSources, TheEnvironmentVariableIsGoneOnceRead) {
    ::setenv("VARNEL_PASSWORD", "from-env", 1);
    platform::SecretText password;
    std::string error;
    // The command false would fail, so success shows that the variable was used in its place.
    ASSERT_TRUE(script_password("", {"false"}, 1000, password, error)) << error;
    EXPECT_EQ(password.view(), "from-env");
    EXPECT_EQ(std::getenv("VARNEL_PASSWORD"), nullptr);

    // A file wins, and the variable goes all the same.
    const std::string path = (folder_ / "password").string();
    std::ofstream(path) << "from-file\n";
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    ::setenv("VARNEL_PASSWORD", "from-env", 1);
    // password still holds "from-env" from the first call, so this also shows that an earlier
    // value is replaced.
    ASSERT_TRUE(script_password(path, {}, 1000, password, error)) << error;
    EXPECT_EQ(password.view(), "from-file");
    EXPECT_EQ(std::getenv("VARNEL_PASSWORD"), nullptr);
}

}  // namespace
}  // namespace varnel::shell
