# Sourced by the scripts: installs Debian packages that are missing, as root or with sudo.
# Each script names every package it runs a program from (make too: cmake only recommends
# it), so that a fresh Debian 12 machine needs nothing else.
need_packages()
{
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    echo "== installing: ${missing[*]}" >&2  # stdout may be a caller's result
    # another install on the machine (a second test run, the system's own updates) holds
    # dpkg's lock for a while: wait for it rather than fail half-way
    local wait_lock=(-o DPkg::Lock::Timeout=900)
    $sudo apt-get "${wait_lock[@]}" update -qq >&2 &&
        DEBIAN_FRONTEND=noninteractive $sudo apt-get "${wait_lock[@]}" install -y -qq \
            "${missing[@]}" >/dev/null ||
        { echo "could not install: ${missing[*]}" >&2; return 1; }
}
