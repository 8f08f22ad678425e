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
