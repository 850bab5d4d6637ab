# Completes one command line the way an interactive bash does and prints
# each word offered, whole (with the part of the word before a ':' or '='
# that readline keeps), one a line.
#
#   bash --norc --noprofile complete.bash sourced FILE LINE
#   bash --norc --noprofile complete.bash loaded BASH_COMPLETION DATA_DIR LINE
#
# sourced: FILE, the completion script, is sourced by itself.
# loaded: the bash-completion package (its main script BASH_COMPLETION) is
# loaded, and it finds the completion script in DATA_DIR/bash-completion/
# completions on demand, as an installed one.
# The cursor stands at the end of LINE.

shopt -s extglob progcomp
case $1 in
sourced) source "$2"; shift 2 ;;
loaded) source "$2"; export XDG_DATA_DIRS=$3; shift 3 ;;
*) echo "complete.bash: unknown mode '$1'" >&2; exit 2 ;;
esac
line=$1

# compopt only works while readline runs a completion; the options it sets
# change how readline inserts a match, not the matches.
compopt() { return 0; }

# Splits the line as bash does for COMP_WORDS: at blanks, and the runs of
# ':' and '=' (two of COMP_WORDBREAKS) become words of their own; quoted and
# escaped characters split nothing. shell_word is the last blank-separated
# word.
COMP_WORDS=() piece= shell_word= quote=
for ((i = 0; i < ${#line}; i++)); do
	c=${line:i:1}
	if [[ $quote ]]; then
		[[ $c == "$quote" ]] && quote=
		piece+=$c shell_word+=$c
	elif [[ $c == '\' ]]; then
		piece+=${line:i:2} shell_word+=${line:i:2}
		((i++))
	elif [[ $c == [\"\'] ]]; then
		quote=$c piece+=$c shell_word+=$c
	elif [[ $c == [[:space:]] ]]; then
		[[ $piece ]] && COMP_WORDS+=("$piece")
		piece= shell_word=
	elif [[ $c == [:=] ]]; then
		[[ $piece && $piece != *([:=]) ]] && COMP_WORDS+=("$piece") piece=
		piece+=$c shell_word+=$c
	else
		[[ $piece == +([:=]) ]] && COMP_WORDS+=("$piece") piece=
		piece+=$c shell_word+=$c
	fi
done
COMP_WORDS+=("$piece")
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
COMP_LINE=$line
COMP_POINT=${#line}
COMP_TYPE=9
COMP_KEY=9

# What readline replaces: the text after the last ':' or '='.
current=${COMP_WORDS[COMP_CWORD]}
[[ $current == +([:=]) ]] && current=
kept=${shell_word%"$current"}
previous=${COMP_WORDS[COMP_CWORD - 1]}

# The compspec of the command, or else the default one, which may load the
# command's own and ask for a retry (status 124), as bash does. The
# command's own function has no reason to ask for that: bash would run it
# again.
command=${COMP_WORDS[0]}
for try in 1 2; do
	default=
	compspec=$(complete -p "$command" 2>/dev/null) ||
		{ compspec=$(complete -p -D 2>/dev/null) && default=1; }
	[[ $compspec == *' -F '* ]] || exit 0
	function=${compspec#* -F } function=${function%% *}
	COMPREPLY=()
	"$function" "$command" "$current" "$previous"
	(($? == 124)) || break
	if [[ ! $default ]]; then
		echo "complete.bash: $function returned 124, which starts the completion over" >&2
		break
	fi
done
for word in "${COMPREPLY[@]}"; do
	printf '%s\n' "$kept$word"
done
