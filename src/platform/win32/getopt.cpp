// getopt for the Windows build, reading the command line by the same rules as the Linux build:
// arguments permuted, POSIXLY_CORRECT honoured, "--word" read as option '-' with the argument
// "word". The Windows C runtime's getopt follows none of them. Defined here, it is the one the
// program links; the runtime's is never pulled in. Short options only: the program has no long ones.
#include <getopt.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

extern "C" {
int optind = 1;
int opterr = 1;
int optopt = '?';
char* optarg = nullptr;
}

namespace {

enum class Ordering { permute, require_order };

struct ScanState {
    bool initialised = false;
    Ordering ordering = Ordering::permute;
    const char* next_char = nullptr;  // the rest of the option cluster being read
    int first_nonoption = 1;          // the skipped non-options are argv[first, last)
    int last_nonoption = 1;
};

ScanState scan;

bool is_nonoption(const char* argument) { return argument[0] != '-' || argument[1] == '\0'; }

// Moves the skipped non-options behind the options read since, keeping both orders.
void move_nonoptions_behind(char** argv) {
    std::rotate(argv + scan.first_nonoption, argv + scan.last_nonoption, argv + optind);
    scan.first_nonoption += optind - scan.last_nonoption;
    scan.last_nonoption = optind;
}

const char* initialise(const char* options) {
    optind = 1;
    scan = ScanState{};
    scan.initialised = true;
    const char* posixly_correct = std::getenv("POSIXLY_CORRECT");
    if (options[0] == '+') {
        scan.ordering = Ordering::require_order;
        ++options;
    } else if (posixly_correct != nullptr) {
        scan.ordering = Ordering::require_order;
    }
    return options;
}

}  // namespace

extern "C" int getopt(int argc, char* const* const_argv, const char* options) {
    // The caller's argv is permuted in place, whatever its declared constness.
    char** argv = const_cast<char**>(const_argv);
    optarg = nullptr;
    if (optind == 0 || !scan.initialised) {
        options = initialise(options);
    } else if (options[0] == '+') {
        ++options;
    }

    if (scan.next_char == nullptr || *scan.next_char == '\0') {
        scan.last_nonoption = std::min(scan.last_nonoption, optind);
        scan.first_nonoption = std::min(scan.first_nonoption, optind);
        if (scan.ordering == Ordering::permute) {
            if (scan.first_nonoption != scan.last_nonoption && scan.last_nonoption != optind) {
                move_nonoptions_behind(argv);
            } else if (scan.last_nonoption != optind) {
                scan.first_nonoption = optind;
            }
            while (optind < argc && is_nonoption(argv[optind])) ++optind;
            scan.last_nonoption = optind;
        }
        // "--" ends the options; everything after it is positional.
        if (optind != argc && std::strcmp(argv[optind], "--") == 0) {
            ++optind;
            if (scan.first_nonoption != scan.last_nonoption && scan.last_nonoption != optind) {
                move_nonoptions_behind(argv);
            } else if (scan.first_nonoption == scan.last_nonoption) {
                scan.first_nonoption = optind;
            }
            scan.last_nonoption = argc;
            optind = argc;
        }
        if (optind == argc) {
            // Point at the positionals, which now follow the options.
            if (scan.first_nonoption != scan.last_nonoption) optind = scan.first_nonoption;
            return -1;
        }
        if (is_nonoption(argv[optind])) return -1;  // only reached when not permuting
        scan.next_char = argv[optind] + 1;
    }

    const char option = *scan.next_char++;
    const char* entry = std::strchr(options, option);  // its letter in `options`, then its colons
    if (*scan.next_char == '\0') ++optind;
    if (entry == nullptr || option == ':' || option == ';') {
        optopt = static_cast<unsigned char>(option);
        return '?';
    }
    if (entry[1] == ':') {
        if (entry[2] == ':') {  // optional argument: only when attached
            if (*scan.next_char != '\0') {
                optarg = const_cast<char*>(scan.next_char);
                ++optind;
            }
        } else if (*scan.next_char != '\0') {
            optarg = const_cast<char*>(scan.next_char);
            ++optind;
        } else if (optind == argc) {
            optopt = static_cast<unsigned char>(option);
            scan.next_char = nullptr;
            return options[0] == ':' ? ':' : '?';
        } else {
            optarg = argv[optind++];
        }
        scan.next_char = nullptr;
    }
    return static_cast<unsigned char>(option);
}
