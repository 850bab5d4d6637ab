#!/bin/sh
# make dist on a small committed tree of its own: the archive holds the
# committed tree but the port, and it is made only when CHANGES, as
# committed, has an entry for the project's version.
# Usage: dist_test.sh MAKE-SH
# Exits 77 (skipped) where git is missing, which make dist needs.
set -u
script=$1
command -v git >/dev/null 2>&1 || { echo "git is missing"; exit 77; }
unset GIT_DIR GIT_WORK_TREE GIT_INDEX_FILE
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail()
{
	echo "FAIL: $*" >&2
	failures=$((failures + 1))
}

tree=$work/tree
archive=$tree/radoz-ode-2.3.4.tar.gz
mkdir -p "$tree/scripts" "$tree/port"
cp "$script" "$tree/scripts/make.sh"
echo 'project(radoz-ode VERSION 2.3.4 LANGUAGES C CXX)' >"$tree/CMakeLists.txt"
echo 'The licence.' >"$tree/LICENSE"
echo 'PORTNAME= radoz-ode' >"$tree/port/Makefile"
git -C "$tree" init -q

# commit TEXT: CHANGES with this text, committed with the rest.
commit()
{
	printf '%s' "$1" >"$tree/CHANGES"
	if ! git -C "$tree" add -A ||
	    ! git -C "$tree" -c user.name=test -c user.email=test@example.org \
	    commit -q -m "CHANGES"; then
		fail "cannot commit"
	fi
}

dist()
{
	rm -f "$archive"
	(cd "$tree" && sh scripts/make.sh dist) >"$work/out" 2>"$work/err"
	status=$?
}

# Entries that are not the version's: another version, one that only
# begins like it, the version in a line of text, nothing but Unreleased.
for changes in \
    'Unreleased\n\n- A change.\n\n2.3.3 (2026-01-01)\n\n- The start.\n' \
    '2.3.45 (2026-01-01)\n' \
    '12.3.4\n' \
    '2.3.3\n\n- Fixed in 2.3.4 as well.\n' \
    '2x3x4\n' \
    ''; do
	commit "$(printf '%b' "$changes")
"
	dist
	what=$(printf '%b' "$changes" | head -n 1)
	[ "$status" = 1 ] || fail "'$what': status $status, not 1"
	[ ! -e "$archive" ] || fail "'$what': an archive was made"
	grep -q "^make dist: CHANGES has no entry for 2\.3\.4;" "$work/err" ||
	    fail "'$what': the refusal does not say why: $(cat "$work/err")"
done

# An entry in the working tree only: the archive would not hold it.
commit 'Unreleased
'
printf '2.3.4 (2026-12-13)\n\n- The start.\n' >"$tree/CHANGES"
dist
if [ "$status" != 1 ] || [ -e "$archive" ]; then
	fail "an entry not committed let make dist go on (status $status)"
fi

commit '2.3.4 (2026-12-13)

- The start.
'
dist
[ "$status" = 0 ] || fail "with the entry: status $status: $(cat "$work/err")"
contents=$(tar -tzf "$archive" 2>/dev/null | sort | tr '\n' ' ')
expected="radoz-ode-2.3.4/ radoz-ode-2.3.4/CHANGES radoz-ode-2.3.4/CMakeLists.txt"
expected="$expected radoz-ode-2.3.4/LICENSE radoz-ode-2.3.4/scripts/"
expected="$expected radoz-ode-2.3.4/scripts/make.sh "
[ "$contents" = "$expected" ] || fail "the archive holds: $contents"
grep -q '^SHA256 (radoz-ode-2\.3\.4\.tar\.gz) = ' "$tree/port/distinfo" ||
    fail "port/distinfo is not for the archive"

[ "$failures" = 0 ] && echo "make dist: made only with an entry in CHANGES"
exit "$failures"
