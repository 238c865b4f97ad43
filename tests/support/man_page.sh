# shellcheck shell=sh
# Sourced by the man page tests: renders a man page wide and in ASCII (so
# that no option is hyphenated or drawn with other dashes), failing on any
# warning of man's, and counts what it does not name.
#   render_man_page PAGE     then   check PATTERN ...   then   finish MESSAGE
render_man_page() {
    rendered=$(mktemp)
    warnings=$(mktemp)
    trap 'rm -f "$rendered" "$warnings"' EXIT
    LC_ALL=C MANWIDTH=250 man -l "$1" >"$rendered" 2>"$warnings" || { echo "FAILED: man -l $1"; cat "$warnings"; exit 1; }
    if [ -s "$warnings" ]; then
        echo "FAILED: man warns:"; cat "$warnings"; exit 1
    fi
    failures=0
}
check() {
    grep -q -e "$1" "$rendered" || { echo "FAILED: the man page does not name $1"; failures=$((failures + 1)); }
}
finish() {
    [ "$failures" -eq 0 ] && echo "$1"
    exit $((failures > 0))
}
