// Making the agent's key: an ECDSA P-256 key (which every TLS stack of ours speaks) and a
// self-signed certificate that clients pin by its key's fingerprint.
#include "agent/common/tls_keys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "platform/user_files.h"

namespace varnel::agent {

namespace {

// Finds, makes, checks and loads the key pair a program offers over TLS. load_agent_identity()
// takes the files it is given or, without a key path, has ensure_tls_key_files() find or make a
// pair in the state folder; existing_key_fingerprint() works out the same names but makes nothing.
// Unless TLS is off, both end in load_checked(), which puts the key file through
// private_key_file_problem() before loading it. The checks return their objection as text, empty
// when there is none, while the steps that make or load a key throw std::runtime_error.
constexpr const char* KEY_NAME = "tls-key.pem";
constexpr const char* CERTIFICATE_NAME = "tls-cert.pem";
// Pinned keys do not expire; a long validity keeps TLS stacks that check dates content.
constexpr long VALIDITY_DAYS = 36500;

// These deleters let unique_ptr release OpenSSL objects with their own free functions on each
// early return and throw below.
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};

// lstat() looks at the name itself, so a dangling symbolic link counts as existing. A failed
// lookup of any kind counts as absent; O_EXCL in write_new_file() still keeps such a file from
// being replaced.
bool exists(const std::string& path) {
    struct stat status{};
    return ::lstat(path.c_str(), &status) == 0;
}

std::unique_ptr<X509, CertificateFree> self_signed(EVP_PKEY* key, const std::string& common_name) {
    std::unique_ptr<X509, CertificateFree> certificate(X509_new());
    if (!certificate) return nullptr;
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) return nullptr;
    // BN_bin2bn() reads the first byte as the most significant, so clearing its top bit is enough:
    // 0xC3 becomes 0x43, and 127 random bits remain.
    serial[0] &= 0x7F;  // a positive number
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    ASN1_INTEGER* asn1_serial = number ? BN_to_ASN1_INTEGER(number, nullptr) : nullptr;
    // The ASN.1 integer is a separate object, so the number can go at once; BN_free() accepts
    // null.
    BN_free(number);
    if (!asn1_serial) return nullptr;
    // Version numbers count from zero, so 2 means X.509 v3. The start lies a day back so that a
    // client whose clock runs a few hours behind does not find the certificate not yet valid.
    const bool ok = X509_set_version(certificate.get(), 2) == 1 &&
                    X509_set_serialNumber(certificate.get(), asn1_serial) == 1 &&
                    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -24 * 60 * 60) != nullptr &&
                    X509_time_adj_ex(X509_getm_notAfter(certificate.get()), VALIDITY_DAYS, 0, nullptr) != nullptr &&
                    X509_set_pubkey(certificate.get(), key) == 1;
    // The certificate holds its own copy of the serial, so this one is freed on success and
    // failure alike, before `ok` is looked at.
    ASN1_INTEGER_free(asn1_serial);
    if (!ok) return nullptr;
    X509_NAME* name = X509_get_subject_name(certificate.get());
    const std::string cn = common_name.empty() ? "varnel-agent" : common_name.substr(0, 64);
    // Issuer and subject are the same name, which makes the certificate self-signed. Signing comes
    // last because the signature covers the fields set before it; X509_sign() returns the
    // signature's length, so zero or less is a failure.
    if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                                   -1, 0) != 1 ||
        X509_set_issuer_name(certificate.get(), name) != 1 || X509_sign(certificate.get(), key, EVP_sha256()) <= 0) {
        return nullptr;
    }
    return certificate;
}

// Writes a new file, for the owner alone, that must not exist yet.
void write_new_file(const std::string& path, const std::string& text) {
    // O_EXCL makes the call fail if the name exists, even as a link. The mode is given at
    // creation, so there is no moment at which group or others could open the file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
    const ssize_t written = ::write(fd, text.data(), text.size());
    // Saved now, because fsync() and close() may overwrite errno.
    const int write_errno = errno;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    // A file left half written would count as existing at the next start, so it is removed before
    // the error is reported.
    if (written != static_cast<ssize_t>(text.size()) || !synced) {
        ::unlink(path.c_str());
        // A short write sets no errno, so it is reported as a full disk.
        throw std::runtime_error("cannot write " + path + ": " + std::strerror(written < 0 ? write_errno : ENOSPC));
    }
}

// Runs a PEM writer against a memory buffer, so the whole text exists before a file is created.
// The buffer belongs to the BIO and goes with it, hence the copy into a string.
template <typename Write>
std::string pem_text(Write write) {
    std::unique_ptr<BIO, BioFree> memory(BIO_new(BIO_s_mem()));
    if (!memory || !write(memory.get())) throw std::runtime_error("cannot encode the new TLS key");
    char* data = nullptr;
    const long length = BIO_get_mem_data(memory.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

// "key.pem" gives ".", "/key.pem" gives "/", and "/etc/varnel/key.pem" gives "/etc/varnel".
std::string folder_of(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The mask drops the file type and leaves four octal digits, so a regular file's 0100644 is shown
// as "0644".
std::string mode_text(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// The effective user is the one whose rights count when files are opened. Root is accepted as
// well, since it could change the file whoever owned it.
bool owned_by_us_or_root(const struct stat& status) { return status.st_uid == ::geteuid() || status.st_uid == 0; }

// The folder may not let anyone else swap the file for one of theirs.
std::string key_folder_problem(const std::string& folder) {
    struct stat status{};
    if (::stat(folder.c_str(), &status) != 0) return "cannot read its folder " + folder + ": " + std::strerror(errno);
    if (!owned_by_us_or_root(status)) {
        return "its folder " + folder + " belongs to user " + std::to_string(status.st_uid) + ", who could replace it";
    }
    const bool others_write = (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    // In a sticky folder others may add files but not rename or delete those of another user, so
    // mode 1777 passes while 0777 and 0775 are refused.
    if (others_write && (status.st_mode & S_ISVTX) == 0) {
        return "its folder " + folder + " may be written by others (mode " + mode_text(status.st_mode) +
               "), who could replace it";
    }
    return {};
}

}  // namespace

// A relative or empty $STATE_DIRECTORY is ignored. Of "/a:/b" only "/a" is taken; without a colon
// find() gives npos and substr() keeps the whole text.
std::string service_state_folder(const std::string& program) {
    if (const char* state = std::getenv("STATE_DIRECTORY"); state && state[0] == '/') {
        const std::string folders(state);
        return folders.substr(0, folders.find(':'));
    }
    return "/var/lib/" + program;
}

std::string private_key_file_problem(const std::string& path) {
    // O_NOFOLLOW refuses a link as the last part of the path, O_NONBLOCK keeps a FIFO without a
    // writer from hanging the program, and O_NOCTTY keeps a terminal from becoming the controlling
    // one.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (errno == ELOOP) return "it is a symbolic link; name the file itself";
        return std::strerror(errno);
    }
    struct stat status{};
    const bool read = ::fstat(fd, &status) == 0;
    const int stat_errno = errno;
    ::close(fd);
    if (!read) return std::strerror(stat_errno);
    if (!S_ISREG(status.st_mode)) return "it is not a regular file";
    if (!owned_by_us_or_root(status)) {
        return "it belongs to user " + std::to_string(status.st_uid) + ", not to user " +
               std::to_string(::geteuid()) + " who runs this program, nor to root";
    }
    // Reading by the group is allowed, so a service group can share the key: 0640 passes, 0644
    // stops here and 0660 stops at the next check.
    if ((status.st_mode & S_IROTH) != 0) {
        return "others may read it (mode " + mode_text(status.st_mode) + "; chmod o-rwx)";
    }
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return "others may change it (mode " + mode_text(status.st_mode) + "; chmod go-w)";
    }
    return key_folder_problem(folder_of(path));
}

// Values that are not absolute paths are skipped, since their meaning would change with the
// working directory. An empty result makes ensure_tls_key_files() throw and ask for an option.
std::string default_state_folder(const std::string& program) {
    if (const char* state = std::getenv("STATE_DIRECTORY"); state && state[0] == '/') {
        // The service manager may list several folders, separated by colons; the first is ours.
        const std::string folders(state);
        return folders.substr(0, folders.find(':'));
    }
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && state[0] == '/') {
        return platform::join_path(state, program);
    }
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
        return platform::join_path(platform::join_path(home, ".local/state"), program);
    }
    return {};
}

TlsKeyFiles ensure_tls_key_files(const std::string& folder, const std::string& common_name, bool& created) {
    created = false;
    if (folder.empty()) throw std::runtime_error("no state folder for the TLS key: give --state-dir or --tls-key");
    const TlsKeyFiles files{platform::join_path(folder, CERTIFICATE_NAME), platform::join_path(folder, KEY_NAME)};
    const bool have_key = exists(files.key);
    const bool have_certificate = exists(files.certificate);
    // The contents are not looked at here; load_checked() judges the pair afterwards.
    if (have_key && have_certificate) return files;
    // Making the missing half anew would need a new key, and clients that pinned the old
    // fingerprint would no longer recognise the program.
    if (have_key != have_certificate) {
        throw std::runtime_error("only one of " + files.key + " and " + files.certificate +
                                 " exists; restore the other or remove both to make a new key");
    }
    if (std::string error; !platform::make_private_folders(folder, error)) {
        throw std::runtime_error("the state folder: " + error);
    }
    // Key, certificate and both PEM texts are finished in memory first, so a failure in any of
    // these steps leaves no file behind.
    std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
    if (!key) throw std::runtime_error("cannot make a TLS key");
    auto certificate = self_signed(key.get(), common_name);
    if (!certificate) throw std::runtime_error("cannot make the TLS certificate");
    const std::string key_pem = pem_text([&](BIO* bio) {
        return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    });
    const std::string certificate_pem =
        pem_text([&](BIO* bio) { return PEM_write_bio_X509(bio, certificate.get()) == 1; });
    // The key first: a certificate alone is never left to be mistaken for a whole identity.
    write_new_file(files.key, key_pem);
    // If the certificate cannot be written, the new key is removed too; otherwise the next start
    // would find one file without the other and refuse to go on.
    try {
        write_new_file(files.certificate, certificate_pem);
    } catch (...) {
        ::unlink(files.key.c_str());
        throw;
    }
    // Set only once both files are written, so a caller does not announce a key that failed
    // halfway.
    created = true;
    return files;
}

namespace {

// Only the key file's owner and mode are judged, because a certificate holds nothing secret.
std::shared_ptr<platform::TlsServerIdentity> load_checked(const TlsKeyFiles& files) {
    if (std::string problem = private_key_file_problem(files.key); !problem.empty()) {
        throw std::runtime_error("refusing the TLS key " + files.key + ": " + problem);
    }
    std::string error;
    auto identity = platform::TlsServerIdentity::load(files.certificate, files.key, error);
    if (!identity) throw std::runtime_error(error);
    return identity;
}

}  // namespace

std::shared_ptr<platform::TlsServerIdentity> load_agent_identity(const AgentTlsSettings& settings,
                                                                 const std::string& common_name, std::string& made) {
    made.clear();
    if (settings.mode == TlsMode::off) return nullptr;
    TlsKeyFiles files{settings.certificate_file, settings.key_file};
    // A key path given by the administrator is used as it stands: if the file is missing,
    // load_checked() throws and no key is made in its place.
    if (files.key.empty()) {
        bool created = false;
        const std::string folder = settings.state_folder.empty() ? default_state_folder() : settings.state_folder;
        files = ensure_tls_key_files(folder, common_name, created);
        if (created) made = files.key;
    }
    return load_checked(files);
}

// The mode is not consulted, so the fingerprint can be read even with TLS off.
std::string existing_key_fingerprint(const AgentTlsSettings& settings) {
    TlsKeyFiles files{settings.certificate_file, settings.key_file};
    if (files.key.empty()) {
        if (settings.state_folder.empty()) throw std::runtime_error("no state folder: give --state-dir or --tls-key");
        files = {platform::join_path(settings.state_folder, CERTIFICATE_NAME),
                 platform::join_path(settings.state_folder, KEY_NAME)};
        // Only a folder with neither file gets this message; a lone file goes on to
        // load_checked().
        if (!exists(files.key) && !exists(files.certificate)) {
            throw std::runtime_error("no TLS key in " + settings.state_folder +
                                     " (the program makes one there when it first starts with TLS on; "
                                     "name another folder with --state-dir, or the key with --tls-key)");
        }
    }
    return load_checked(files)->fingerprint();
}

}  // namespace varnel::agent
