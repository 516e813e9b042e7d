# Installs the Debian packages named in its arguments that are missing.
# Sourced by the other scripts; needs root (or sudo) only when something is missing.
brelk_need() {
    local missing=()
    local p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    case " ${missing[*]}" in
        *:i386*) dpkg --print-foreign-architectures | grep -qx i386 ||
            { $sudo dpkg --add-architecture i386 && brelk_apt_updated=""; } ;;
    esac
    echo "Installing: ${missing[*]}" >&2
    local log
    log="$(mktemp)"
    # The package lists are read once per script (and again for a new
    # architecture): a later call needs them no newer than the first's.
    if ! { [ -n "${brelk_apt_updated:-}" ] || $sudo apt-get -o DPkg::Lock::Timeout=900 update -q; } >"$log" 2>&1; then
        cat "$log" >&2
        rm -f "$log"
        return 1
    fi
    brelk_apt_updated=1
    if ! DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=900 install -y -q \
            --no-install-recommends "${missing[@]}" >"$log" 2>&1; then
        cat "$log" >&2
        rm -f "$log"
        return 1
    fi
    rm -f "$log"
}
