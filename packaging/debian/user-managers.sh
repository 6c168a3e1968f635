# Runs "systemctl --user <arguments>" in every running user manager, each call bounded by a short
# time-out: a manager that does not answer (stopped, or its bus gone) holds the package's scripts
# up by that much at most. What went wrong is said on standard error, and the script goes on.
user_managers() {
    for manager in /run/user/*/systemd/private; do
        [ -S "$manager" ] || continue
        owner=$(stat -c %U "$manager" 2>/dev/null) || continue
        status=0
        said=$(timeout --kill-after=2 10 systemctl --user --machine="$owner@" "$@" 2>&1 >/dev/null) || status=$?
        case $status in
            0) ;;
            124 | 137) echo "ferrowave: the user manager of $owner did not answer \"systemctl --user $*\" within 10 seconds" >&2 ;;
            *) echo "ferrowave: \"systemctl --user $*\" failed for $owner: $said" >&2 ;;
        esac
    done
}
