// The known-servers file on disk: what is read, what is refused and in which words, and that
// remembering a server never loses a line that was there.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <utility>
#include <string>

#include "platform/trusted_file.h"
#include "protocol/known_servers.h"

namespace varnel::protocol {
namespace {

namespace fs = std::filesystem;

// Runs the load, remember and check functions for known servers against real files in a temporary
// folder. The loading tests prepare a file, turn it into a KnownServers value and ask for verdicts
// on a server; the remembering tests also read the raw bytes back to see what was kept. Everything
// hangs on folder_, so SetUp must have run before a path is built. Modes, owners, symbolic links,
// FIFOs and flock are real ones, and the expected result for a file of another user depends on
// whether root runs the tests.
constexpr const char* KEY_A = "SHA256:1vdusR59d9W6pq+lB+neWwNJdN1Y9S3miK70pC54ddM";
constexpr const char* KEY_B = "SHA256:IP6LaJtNGW+JNuhVC/exJY5v4jXnzhdYyr5W50UTQw8";

// A folder of the user's alone, holding the file under test; removed afterwards.
class KnownServersOnDisk : public ::testing::Test {
public:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and
        // afterwards name holds the real folder.
        std::string name = (fs::temp_directory_path() / "varnel-known-XXXXXX").string();
        ASSERT_NE(::mkdtemp(name.data()), nullptr);
        root_ = name;
        // The folder under test sits one level below root_, so a test can change its mode or put
        // other files beside it and removing root_ still clears everything.
        folder_ = root_ / "varnel";
        fs::create_directory(folder_);
        // The mode given at creation is narrowed by the umask; setting it outright makes it 0700
        // under any umask.
        fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::replace);
    }
    // Also called in the middle of a test by the table loop, so it must leave a state SetUp can
    // start from. The error_code overloads keep a failed cleanup from throwing.
    void TearDown() override {
        std::error_code ignored;
        // Deleting entries needs write and search permission on their folder, so the owner's
        // rights come back before remove_all, whatever mode a test left.
        fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::replace, ignored);
        fs::remove_all(root_, ignored);
    }

    std::string path() const { return (folder_ / "known_servers").string(); }
    void write(const std::string& text, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) const {
        // The unnamed stream is destroyed at the end of this statement, so the text is on disk
        // before the mode changes and before anything loads it.
        std::ofstream(path(), std::ios::binary) << text;
        fs::permissions(path(), mode, fs::perm_options::replace);
    }
    // Returns the raw bytes, so line endings and a missing final newline can be compared exactly.
    // A file that cannot be opened reads as empty text.
    std::string read() const {
        std::ifstream file(path(), std::ios::binary);
        std::ostringstream text;
        text << file.rdbuf();
        return text.str();
    }

    fs::path root_;
    fs::path folder_;
};

std::string line(const char* endpoint, const char* key) { return std::string(endpoint) + " " + key; }

TEST_F(KnownServersOnDisk, FilesAreReadOrRefusedInWords) {
    const fs::perms user_rw = fs::perms::owner_read | fs::perms::owner_write;
    struct Case {
        const char* name;
        // Receives the fixture and runs after the fresh SetUp, so it sees the paths of its own
        // case's folder.
        std::function<void(KnownServersOnDisk&)> make;
        const char* refusal;  // the words, with {file} and {folder} for the paths; null: read
        std::size_t servers;
        std::size_t problems;
    };
    // Only root may give a file away, so the last case has two expected outcomes, chosen here.
    const bool root = ::geteuid() == 0;
    const Case cases[] = {
        {"missing", [](KnownServersOnDisk&) {}, nullptr, 0, 0},
        {"no final newline", [&](KnownServersOnDisk& t) { t.write(line("a:1", KEY_A), user_rw); }, nullptr, 1, 0},
        {"comments and a bad line",
         [&](KnownServersOnDisk& t) {
             // Four lines: a comment, a server with a trailing comment, one that cannot be parsed
             // and another server. That gives 2 servers and 1 problem, so a bad line neither stops
             // the reading nor refuses the file.
             t.write("# mine\n" + line("a:1", KEY_A) + " # trailing\nnot a line\n" + line("b:1", KEY_B) + "\n", user_rw);
         },
         nullptr, 2, 1},
        {"readable by others", [&](KnownServersOnDisk& t) { t.write(line("a:1", KEY_A) + "\n", user_rw | fs::perms::others_read); },
         nullptr, 1, 0},
        {"group may write",
         [&](KnownServersOnDisk& t) { t.write(line("a:1", KEY_A) + "\n", user_rw | fs::perms::group_write); },
         "Known servers file may be written by others (mode 0620, chmod go-w): {file}", 0, 0},
        {"all may write",
         [&](KnownServersOnDisk& t) { t.write(line("a:1", KEY_A) + "\n", fs::perms::all); },
         "Known servers file may be written by others (mode 0777, chmod go-w): {file}", 0, 0},
        {"folder all may write",
         [&](KnownServersOnDisk& t) {
             t.write(line("a:1", KEY_A) + "\n", user_rw);
             // The sticky bit limits deletion in a shared folder but does not excuse it here: 1777
             // is refused although the file itself is 0600.
             fs::permissions(t.folder_, fs::perms::all | fs::perms::sticky_bit, fs::perm_options::replace);
         },
         "Known servers folder may be written by others (mode 1777, chmod go-w): {folder}", 0, 0},
        {"symlink",
         [&](KnownServersOnDisk& t) {
             // The target holds a well-formed line, so the refusal comes from the link and not
             // from what it points to.
             std::ofstream(t.root_ / "elsewhere") << line("a:1", KEY_A) << "\n";
             fs::create_symlink(t.root_ / "elsewhere", t.path());
         },
         "Known servers file is a symbolic link, not a file of its own: {file}", 0, 0},
        {"a FIFO", [](KnownServersOnDisk& t) { ASSERT_EQ(::mkfifo(t.path().c_str(), 0600), 0); },
         "Known servers file is not a regular file: {file}", 0, 0},
        {"over 1 MiB",
         [&](KnownServersOnDisk& t) { t.write(line("a:1", KEY_A) + "\n" + std::string(KNOWN_SERVERS_MAX_BYTES, '#'), user_rw); },
         "Known servers file is larger than 1 MiB: {file}", 0, 0},
        {"1 MiB exactly",
         [&](KnownServersOnDisk& t) {
             // The text so far is counted before padding, so the total is exactly
             // KNOWN_SERVERS_MAX_BYTES: the limit itself is still allowed, and only a larger file
             // is refused.
             const std::string first = line("a:1", KEY_A) + "\n#";
             t.write(first + std::string(KNOWN_SERVERS_MAX_BYTES - first.size(), ' '), user_rw);
         },
         nullptr, 1, 1},  // the padding is one line too long to read, and reported
        {"another user's",
         [&](KnownServersOnDisk& t) {
             t.write(line("a:1", KEY_A) + "\n", user_rw);
             // Without root the file stays the user's own, is read normally and yields one server.
             if (root) ASSERT_EQ(::chown(t.path().c_str(), 4321, 4321), 0);
         },
         root ? "Known servers file belongs to another user (uid 4321): {file}" : nullptr, root ? 0u : 1u, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new folder, because the one before may have left a link, a FIFO or an
        // open folder mode at the same path. The first pass discards the folder the framework's
        // own SetUp made.
        TearDown();
        SetUp();
        c.make(*this);
        const KnownServers known = load_known_servers(path());
        EXPECT_EQ(known.servers.size(), c.servers);
        EXPECT_EQ(known.problems.size(), c.problems);
        const KeyVerdict verdict = check_server_key(known, "a:1", KEY_A).verdict;
        if (c.refusal == nullptr) {
            EXPECT_EQ(known.refusal, "");
            // A missing file is not a refusal: it loads as an empty list, so the server is merely
            // unknown.
            EXPECT_EQ(verdict, c.servers > 0 ? KeyVerdict::trusted : KeyVerdict::unknown);
            continue;
        }
        std::string words = c.refusal;
        // The real paths exist only after SetUp, so the marks are filled in here. Only the first
        // occurrence of a mark is replaced, which is enough as each refusal names one path.
        for (const auto& [mark, value] : {std::pair{std::string("{file}"), path()}, std::pair{std::string("{folder}"), folder_.string()}}) {
            if (const std::size_t at = words.find(mark); at != std::string::npos) words.replace(at, mark.size(), value);
        }
        EXPECT_EQ(known.refusal, words);
        EXPECT_EQ(verdict, KeyVerdict::file_refused);
        EXPECT_EQ(check_plain_server(known, ServerPlace{"a:1", "10.0.0.1"}).verdict, PlainVerdict::file_refused);
        // Nor is anything remembered in a refused file.
        std::string error;
        EXPECT_FALSE(remember_server_key(path(), ServerPlace{"c:1", "10.0.0.3"}, KEY_B, error));
        // The error repeats the refusal with a small first letter: the 13 characters of "Known
        // servers" are cut off and the lower-case words put in front.
        EXPECT_EQ(error, "known servers" + words.substr(std::string("Known servers").size()));
    }
}

TEST_F(KnownServersOnDisk, ABadLineIsReportedWithFileAndLine) {
    write("# mine\n" + line("a:1", KEY_A) + "\nfiles:2034 SHA256:typo\n");
    const KnownServers known = load_known_servers(path());
    ASSERT_EQ(known.problems.size(), 1u);
    EXPECT_EQ(known.problems[0], path() + " line 3: not a SHA256 fingerprint nor \"plain\"");
}

// Every line stays, byte for byte, whether or not this client can read it; the new one starts on
// a line of its own.
TEST_F(KnownServersOnDisk, RememberingKeepsEveryLineAndStartsOnANewOne) {
    // Holds what a rewrite could easily damage: a trailing comment, an unreadable line ending in
    // CRLF and a last line without a newline.
    const std::string before = "# mine\n" + line("a:1", KEY_A) + " # office\nnot a line\r\n" + line("b:1", KEY_B);
    write(before, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    std::string error;
    ASSERT_TRUE(remember_server_key(path(), ServerPlace{"C:1", "::ffff:10.0.0.3"}, KEY_A, error)) << error;
    ASSERT_TRUE(remember_plain_server(path(), ServerPlace{"old:2034", "10.0.0.4"}, error)) << error;
    // The newline after the old text comes from the first call, as the file did not end in one.
    // The second call finds a finished line and adds no blank one.
    EXPECT_EQ(read(), before + "\nc:1 " + KEY_A + " 10.0.0.3\nold:2034 plain 10.0.0.4\n");
    // The permissions the user gave stay; no file is left beside it but the lock.
    EXPECT_EQ(fs::status(path()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_FALSE(fs::exists(path() + ".new"));
    const KnownServers known = load_known_servers(path());
    EXPECT_EQ(check_server_key(known, "b:1", KEY_B).verdict, KeyVerdict::trusted);  // not glued to the next
    EXPECT_EQ(check_server_key(known, ServerPlace{"c:1", "10.0.0.3"}, KEY_A).verdict, KeyVerdict::trusted);
    EXPECT_EQ(check_plain_server(known, ServerPlace{"old:2034", "10.0.0.4"}).verdict, PlainVerdict::plain);
}

TEST_F(KnownServersOnDisk, AFirstRememberMakesTheFileAndFolderForTheUserAlone) {
    // Neither "deeper" nor "varnel" exists below root_ yet, so both levels have to be created.
    const std::string nested = (root_ / "deeper" / "varnel" / "known_servers").string();
    std::string error;
    ASSERT_TRUE(remember_server_key(nested, ServerPlace{"a:1", ""}, KEY_A, error)) << error;
    EXPECT_EQ(fs::status(nested).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(root_ / "deeper" / "varnel").permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(check_server_key(load_known_servers(nested), "a:1", KEY_A).verdict, KeyVerdict::trusted);
}

// A write that cannot be made says so and leaves the file as it was.
TEST_F(KnownServersOnDisk, AFailedWriteFailsLoudlyAndChangesNothing) {
    const std::string before = line("a:1", KEY_A) + "\n";
    write(before);
    std::string error;
    // A folder occupies the name the replacement file needs, so creating it fails with "File
    // exists" before the real file is touched.
    fs::create_directory(path() + ".new");  // the new file cannot be made
    EXPECT_FALSE(remember_server_key(path(), ServerPlace{"b:1", ""}, KEY_B, error));
    EXPECT_EQ(error, "known servers file: cannot create (File exists): " + path() + ".new");
    EXPECT_EQ(read(), before);
    // Takes the obstacle away, so that the next failure can only come from the size.
    fs::remove(path() + ".new");

    // The file is 38 bytes short of the limit: 40 are held back and the '#' and newline use 2. The
    // new line needs 64 bytes, so it would pass the limit although the present file does not.
    write(before + "#" + std::string(KNOWN_SERVERS_MAX_BYTES - before.size() - 40, ' ') + "\n");
    EXPECT_FALSE(remember_server_key(path(), ServerPlace{"b:1", "10.0.0.2"}, KEY_B, error));
    EXPECT_EQ(error, "known servers file would grow past 1 MiB: " + path());

    EXPECT_FALSE(remember_server_key("", ServerPlace{"b:1", ""}, KEY_B, error));
    EXPECT_NE(error.find("no folder"), std::string::npos) << error;
}

// Another instance holding the lock is waited for; the file then has both lines.
TEST_F(KnownServersOnDisk, WritersTakeTurnsUnderTheLock) {
    write(line("a:1", KEY_A) + "\n");
    // flock belongs to the open file description, not to the process, so a lock taken through this
    // descriptor also holds back a thread of the same process that opens the file itself.
    const int lock = ::open((path() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    std::string error;
    bool remembered = false;
    std::thread writer([&] { remembered = remember_server_key(path(), ServerPlace{"b:1", ""}, KEY_B, error); });
    // The writer cannot have written while the lock is held: the file is as it was.
    EXPECT_EQ(read(), line("a:1", KEY_A) + "\n");
    ::close(lock);
    // The thread writes remembered and error by reference, so they may be read only after the
    // join.
    writer.join();
    EXPECT_TRUE(remembered) << error;
    // An empty address adds nothing after the key, not even a space.
    EXPECT_EQ(read(), line("a:1", KEY_A) + "\n" + line("b:1", KEY_B) + "\n");
}

}  // namespace
}  // namespace varnel::protocol
