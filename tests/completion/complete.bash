# Completes one command line the way an interactive bash does and prints
# each word offered, whole (with the part of the word before a ':' or '=',
# or up to a quote still open, that readline keeps), one a line. When the
# completion asks readline to treat the words as file names, a word that
# names a directory ends in a '/', as readline shows it.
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

# compopt only works while readline runs a completion; of the options it
# sets, only "filenames" changes how readline shows a match.
filenames=
compopt()
{
	local IFS=' '
	[[ " $* " == *" -o filenames "* ]] && filenames=1
	return 0
}

# Splits the line as bash does for COMP_WORDS: at blanks, and the runs of
# ':' and '=' (two of COMP_WORDBREAKS) become words of their own; quoted and
# escaped characters split nothing. shell_word is the last blank-separated
# word, and opened its length up to a quote that is still open.
COMP_WORDS=() piece= shell_word= quote= opened=
for ((i = 0; i < ${#line}; i++)); do
	c=${line:i:1}
	if [[ $quote ]]; then
		[[ $c == "$quote" ]] && quote=
		piece+=$c shell_word+=$c
	elif [[ $c == '\' ]]; then
		piece+=${line:i:2} shell_word+=${line:i:2}
		((i++))
	elif [[ $c == [\"\'] ]]; then
		quote=$c piece+=$c shell_word+=$c opened=${#shell_word}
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

# What readline replaces: the text after a quote still open, else after the
# last ':' or '='.
current=${COMP_WORDS[COMP_CWORD]}
[[ $current == +([:=]) ]] && current=
kept=${shell_word%"$current"}
[[ $quote ]] && kept=${shell_word:0:opened}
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
	[[ $filenames && -d $kept$word ]] && word+=/
	printf '%s\n' "$kept$word"
done
