# Shared by scripts/build-windows and scripts/test: the Windows build of varnel (varnel.exe,
# cross-built with mingw-w64) and a Wine prefix to run it in. Source scripts/lib/common.sh first.

VARNEL_WINDOWS_PACKAGES=(mingw-w64 wine wine64 googletest cmake ninja-build)

ensure_windows_packages() {
    local VARNEL_PACKAGES=("${VARNEL_WINDOWS_PACKAGES[@]}")
    ensure_packages
}

# build_windows DIR [cmake options...]: varnel.exe and the Windows test suites, cross-built once.
build_windows() {
    local dir=$1
    shift
    configure_and_build "$dir" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DVARNEL_BENCH=OFF "$@"
}

# make_wine_prefix DIR: a fresh, private Wine prefix (never the user's ~/.wine), made once per run.
make_wine_prefix() {
    export WINEPREFIX=$1 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    rm -rf "$WINEPREFIX"
    wineboot --init >/dev/null 2>&1
    wineserver --wait
}

# Stops the prefix's own Wine server and removes the prefix.
remove_wine_prefix() {
    [[ -n ${WINEPREFIX:-} && -d $WINEPREFIX ]] || return 0
    wineserver --kill 2>/dev/null || true
    rm -rf "$WINEPREFIX"
}

# run_in_wine_console LOG COMMAND...: runs a Windows program under Wine with a terminal of its
# own (a pane of a private tmux server, 80 x 25), since Wine makes its console from the terminal;
# its output goes to LOG. Waits at most 15 minutes; returns the program's status.
run_in_wine_console() {
    local log=$1
    shift
    local server="varnel-wine-$$"
    local status_file="$log.status"
    rm -f "$status_file"
    tmux -L "$server" -f /dev/null new-session -d -x 80 -y 25 \
        "$(printf '%q ' "$@") >$(printf '%q' "$log") 2>&1; echo \$? >$(printf '%q' "$status_file")"
    local waited=0
    while [[ ! -s $status_file ]] && ((waited < 900)); do
        sleep 1
        waited=$((waited + 1))
    done
    tmux -L "$server" kill-server 2>/dev/null || true
    cat "$log"
    [[ -s $status_file ]] || { echo "timed out after $waited s" >&2; return 1; }
    return "$(cat "$status_file")"
}
