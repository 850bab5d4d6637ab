#!/bin/sh
# Checks one manual page; a check fails on any message.
#
#   check-page.sh lint MANDOC PAGE [EXTERNAL ...]
#       mandoc -T lint reports nothing. Run it in the pages' directory:
#       mandoc looks up a cross-reference NAME(SEC) in the system's manual
#       tree and then as the file NAME.SEC in the working directory, so our
#       pages find each other there. EXTERNAL names pages of other packages
#       (duzed.8, select.2, ...) that the page refers to: a machine without
#       them makes mandoc say so, which is no fault of the page. When mandoc
#       finds a page of the system but the system has no mandoc.db, it says
#       that too; that is no fault of the page either.
#
#   check-page.sh render MAN PAGE
#       man -l formats the page without a message, and the result has the
#       NAME section.

set -u

lint()
{
	mandoc=$1 page=$2
	shift 2
	output=$("$mandoc" -T lint "$page" 2>&1)
	status=$?
	forgiven=0 failed=0
	while IFS= read -r line; do
		[ -z "$line" ] && continue
		case $line in
		"mandoc: outdated mandoc.db lacks "*" entry, run makewhatis "*)
			continue ;;
		*": STYLE: referenced manual not found: Xr "*)
			target=$(printf '%s\n' "$line" |
			    sed 's/.*: Xr \([^ ]*\) \([^ ]*\).*/\1.\2/')
			case " $* " in
			*" $target "*)
				forgiven=1
				continue ;;
			esac ;;
		esac
		printf '%s\n' "$line"
		failed=1
	done <<EOF
$output
EOF
	# Status 1 stands for style messages alone, such as a forgiven one.
	if [ "$status" -gt 1 ] || { [ "$status" -eq 1 ] && [ "$forgiven" -eq 0 ]; }; then
		echo "check-page: mandoc -T lint $page exited with status $status" >&2
		failed=1
	fi
	return $failed
}

render()
{
	man=$1 page=$2
	warnings=
	if "$man" --version 2>/dev/null | grep -q man-db; then
		warnings=--warnings
	fi
	errors=$(mktemp) || return 1
	text=$(MANPAGER=cat PAGER=cat MANWIDTH=80 "$man" $warnings -l "$page" 2>"$errors")
	status=$?
	failed=0
	if [ -s "$errors" ]; then
		cat "$errors"
		failed=1
	fi
	rm -f "$errors"
	if [ "$status" -ne 0 ]; then
		echo "check-page: man -l $page exited with status $status" >&2
		failed=1
	fi
	case $text in
	*NAME*) ;;
	*)
		echo "check-page: man -l $page wrote no NAME section" >&2
		failed=1 ;;
	esac
	return $failed
}

mode=${1:-}
[ $# -ge 1 ] && shift
case $mode in
lint)
	[ $# -ge 2 ] || { echo "usage: check-page.sh lint MANDOC PAGE [EXTERNAL ...]" >&2; exit 2; }
	lint "$@" ;;
render)
	[ $# -eq 2 ] || { echo "usage: check-page.sh render MAN PAGE" >&2; exit 2; }
	render "$@" ;;
*)
	echo "usage: check-page.sh lint|render ..." >&2
	exit 2 ;;
esac
