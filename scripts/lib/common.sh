# Shared by scripts/test and scripts/demo: the packages the project needs, and a build step.

VARNEL_PACKAGES=(
    cmake ninja-build pkg-config g++
    libncurses-dev libssl-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    clang libclang-rt-14-dev
    tmux libvterm-dev iproute2 netbase scdoc man-db
)

# Installs whatever is missing when run as root; otherwise prints the line to run and fails.
ensure_packages() {
    local missing=()
    local package
    for package in "${VARNEL_PACKAGES[@]}"; do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$package")
        fi
    done
    if ((${#missing[@]} == 0)); then
        return 0
    fi
    if [[ $(id -u) -ne 0 ]]; then
        echo "These packages are missing; install them with:" >&2
        echo "  sudo apt-get install -y ${missing[*]}" >&2
        return 1
    fi
    echo "==> installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq "${missing[@]}" >/dev/null
}

# configure_build DIR [cmake options...]: the build folder, its log beside it, shown when it fails.
configure_build() {
    local dir=$1
    shift
    cmake -S . -B "$dir" -G Ninja -Wno-dev "$@" >"$dir.configure.log" 2>&1 || {
        cat "$dir.configure.log" >&2
        return 1
    }
}

# configure_and_build DIR [cmake options...]: everything the folder's configuration builds.
configure_and_build() {
    configure_build "$@" || return 1
    cmake --build "$1" -j "${VARNEL_JOBS:-2}"
}

# COMMAND 2>&1 | show_build_progress LOG: keeps the whole output of a build in LOG and shows how
# far it is from ninja's "[done/all]" lines: one line rewritten in place on a terminal, a line
# at every tenth of the steps otherwise. The pipeline's status stays the build's (pipefail).
show_build_progress() {
    local log=$1 line steps_done steps_all shown_tenth=-1 tenth
    while IFS= read -r line; do
        printf '%s\n' "$line" >&3
        [[ $line =~ ^\[([0-9]+)/([0-9]+)\] ]] || continue
        steps_done=${BASH_REMATCH[1]} steps_all=${BASH_REMATCH[2]}
        if [[ -t 1 ]]; then
            printf '\r    step %d of %d ' "$steps_done" "$steps_all"
        else
            tenth=$((steps_done * 10 / steps_all))
            if ((tenth > shown_tenth)); then
                shown_tenth=$tenth
                printf '    step %d of %d\n' "$steps_done" "$steps_all"
            fi
        fi
    done 3>"$log"
    if [[ -t 1 && -n ${steps_all:-} ]]; then
        printf '\n'
    fi
}
