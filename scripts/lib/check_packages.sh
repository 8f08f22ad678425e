# Used by scripts/test: installs the packages that scripts/package built, checks the programs,
# manual pages, units and system user from the installed paths, and removes the packages again,
# whatever the checks found.

package_failures=0

# expect DESCRIPTION COMMAND...: runs the command quietly and counts a failure.
expect() {
    local description=$1
    shift
    if "$@" >/dev/null 2>&1; then
        echo "  ok: $description"
    else
        echo "  FAILED: $description ($*)" >&2
        package_failures=$((package_failures + 1))
    fi
}

# starts_with PREFIX COMMAND...: the command succeeds and prints one line starting with PREFIX.
starts_with() {
    local prefix=$1 output
    shift
    output=$("$@") && [[ $output == "$prefix"* && $output != *$'\n'* ]]
}

# check_packages DEB...: returns 1 when any check failed.
check_packages() {
    if [[ $(id -u) -ne 0 ]]; then
        echo "not root: the packages are built but not installed and checked" >&2
        return 0
    fi
    local deb files=()
    for deb in "$@"; do files+=("$(realpath "$deb")"); done
    export DEBIAN_FRONTEND=noninteractive
    package_failures=0
    apt-get install -y -qq "${files[@]}" >/dev/null

    expect "varnel --version" starts_with "varnel " /usr/bin/varnel --version
    expect "varnel-agent --version" starts_with "varnel-agent " /usr/sbin/varnel-agent --version
    expect "varnel-relay --version" starts_with "varnel-relay " /usr/sbin/varnel-relay --version
    expect "man -w varnel" man -w varnel
    expect "man -w varnel-agent" man -w 8 varnel-agent
    expect "man -w varnel-relay" man -w 8 varnel-relay
    expect "the system user varnel-agent" getent passwd varnel-agent
    expect "/etc/default/varnel-agent" test -f /etc/default/varnel-agent
    if systemd-analyze --version >/dev/null 2>&1; then
        expect "systemd-analyze verify of the units" systemd-analyze verify \
            /lib/systemd/system/varnel-agent.service /lib/systemd/system/varnel-relay.service
    fi

    apt-get purge -y -qq varnel varnel-agent >/dev/null
    expect "removed: varnel" test ! -e /usr/bin/varnel
    expect "removed: varnel-agent" test ! -e /usr/sbin/varnel-agent
    expect "purged: /etc/default/varnel-agent" test ! -e /etc/default/varnel-agent
    ((package_failures == 0))
}
