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
#
#   check-page.sh examples PAGE INCLUDE_DIR LIBRARY CC [CC ...]
#       The literal displays of the EXAMPLES section are the parts of one
#       program, in page order. With each compiler, the parts up to each
#       one compile under -Wall -Wextra -Werror, with INCLUDE_DIR searched
#       for the headers: once in the compiler's own dialect and once as
#       strict C11 with POSIX, where the C library's headers bring in no
#       more than the standards say (a header that glibc includes by the
#       way may be missing elsewhere). The whole program is linked with
#       LIBRARY, so that a function the library lacks shows. LIBRARY "-"
#       skips the link (a sanitized library cannot be linked into a plain
#       program).
#       The page's escapes are undone as mandoc prints them; one that is not
#       known here fails the check rather than being copied wrongly.
#
#   check-page.sh missing PROGRAM WHAT
#       Stands in for the checks that PROGRAM makes, when it was not found:
#       says that PROGRAM is missing and WHAT, and skips (status 77); under
#       CI=true, where scripts/install-deps.sh has installed it, fails.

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

# Writes the literal displays of PAGE's EXAMPLES section to DIR/1.c,
# DIR/2.c, ... and prints their number.
extract_examples()
{
	awk -v dir="$2" '
	function fail(what) {
		printf "check-page: %s:%d: %s\n", FILENAME, NR, what > "/dev/stderr"
		failed = 1
	}
	# The text as printed: \e is a backslash, \(aq a quote, \& nothing.
	function unescape(text,    out, i, c, next_c, name) {
		out = ""
		for (i = 1; i <= length(text); i++) {
			c = substr(text, i, 1)
			if (c != "\\") {
				out = out c
				continue
			}
			next_c = substr(text, i + 1, 1)
			name = substr(text, i + 2, 2)
			if (next_c == "e") {
				out = out "\\"
				i++
			} else if (next_c == "&") {
				i++
			} else if (next_c == "-") {
				out = out "-"
				i++
			} else if (next_c == "(" && name == "aq") {
				out = out "\047"
				i += 3
			} else if (next_c == "(" && name == "dq") {
				out = out "\""
				i += 3
			} else if (next_c == "(" && name == "rs") {
				out = out "\\"
				i += 3
			} else {
				fail("an escape the example check does not know: \\" next_c)
				i++
			}
		}
		return out
	}
	/^\.Sh / {
		in_examples = $0 ~ /^\.Sh[ \t]+EXAMPLES[ \t]*$/
		next
	}
	!in_examples { next }
	/^\.Bd[ \t]+-literal/ {
		file = dir "/" ++parts ".c"
		printf "" > file
		in_display = 1
		next
	}
	!in_display { next }
	/^\.Ed/ {
		close(file)
		in_display = 0
		next
	}
	/^\.\\"/ { next }
	/^[.\047]/ {
		fail("a request inside an example")
		next
	}
	{ print unescape($0) > file }
	END {
		print parts + 0
		exit failed
	}' "$1"
}

# compile_part CC [FLAGS ...]: compiles the program so far; the whole of it
# is also linked.
compile_part()
{
	cc=$1
	shift
	if [ "$part" -lt "$parts" ] || [ "$library" = - ]; then
		"$cc" -Wall -Wextra -Werror "$@" -I"$include" -c "$program" \
		    -o "$dir/program.o"
	else
		"$cc" -Wall -Wextra -Werror "$@" -I"$include" "$program" \
		    -o "$dir/program" "$library"
	fi
}

examples()
{
	page=$1 include=$2 library=$3
	shift 3
	dir=$(mktemp -d) || return 1
	parts=$(extract_examples "$page" "$dir")
	failed=$?
	if [ "$failed" -eq 0 ] && [ "$parts" -eq 0 ]; then
		echo "check-page: $page has no example in a literal display" >&2
		failed=1
	fi
	program=$dir/program.c
	: >"$program"
	part=1
	while [ "$failed" -eq 0 ] && [ "$part" -le "$parts" ]; do
		cat "$dir/$part.c" >>"$program"
		for cc; do
			compile_part "$cc" &&
			    compile_part "$cc" -std=c11 -D_POSIX_C_SOURCE=200809L &&
			    continue
			echo "check-page: $page: example $part of $parts, after those" \
			    "before it, fails with $cc; the program so far:" >&2
			awk '{ printf "%4d  %s\n", NR, $0 }' "$program" >&2
			failed=1
		done
		part=$((part + 1))
	done
	rm -rf "$dir"
	return "$failed"
}

missing()
{
	reason="$1 is not installed: $2"
	if [ "${CI:-}" = true ]; then
		echo "$reason" >&2
		exit 1
	fi
	echo "skipped: $reason"
	exit 77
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
examples)
	[ $# -ge 4 ] || {
		echo "usage: check-page.sh examples PAGE INCLUDE_DIR LIBRARY CC [CC ...]" >&2
		exit 2
	}
	examples "$@" ;;
missing)
	[ $# -eq 2 ] || { echo "usage: check-page.sh missing PROGRAM WHAT" >&2; exit 2; }
	missing "$@" ;;
*)
	echo "usage: check-page.sh lint|render|examples|missing ..." >&2
	exit 2 ;;
esac
