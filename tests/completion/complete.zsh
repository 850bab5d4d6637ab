# Completes one command line in an interactive zsh and writes every word
# that the completion functions offer, whole, one a line, to RESULT; what
# that shell wrote to standard error by the end of the completion comes out
# on standard error here. (Its complaint about the terminal that goes away
# afterwards, when it is ended, is left in RESULT.err.)
#
#   zsh -f complete.zsh FUNCTION_DIR RESULT LINE
#
# This zsh starts another one on a pseudo-terminal (zsh/zpty), where the
# line editor runs as for a person. There, the completion system is loaded
# with FUNCTION_DIR first in fpath, compadd is wrapped to record the words
# it is given that match, LINE is typed with a tab after it, and a marker
# written when the completion has finished tells this zsh to stop: it waits
# on text, never on time.

if [[ -o interactive ]]; then
  # The inner shell, sourced from there.
  PS1= PS2= RPS1=
  fpath=($COMPLETE_FPATH $fpath)
  autoload -Uz compinit
  compinit -u -D
  zstyle ':completion:*' completer _complete

  # Records the words that match, with the prefixes they are inserted with
  # (and the quote that opens the word, when one is open).
  # Calls that only collect matches for their caller (-O, -A, -D) pass.
  compadd() {
    if [[ ${@[1,(i)(-|--)]} == *-[OAD]\ * ]]; then
      builtin compadd "$@"
      return
    fi
    local -a __found __P __p __s
    builtin compadd -O __found "$@"
    zparseopts -E P:=__P p:=__p s:=__s
    local __word
    for __word in $__found; do
      print -r -- "$compstate[quote]$IPREFIX$__P[2]$__p[2]$__word$__s[2]" >>$COMPLETE_RESULT
    done
    builtin compadd "$@"
  }
  _complete_finished() { print -r -- ':completion-finished:' }
  comppostfuncs=(_complete_finished)
  print -r -- ':ready:'
  return
fi

zmodload zsh/zpty || exit 2
export COMPLETE_FPATH=$1 COMPLETE_RESULT=$2 TERM=xterm
: >$COMPLETE_RESULT
zpty shell "zsh -f -i 2>${(q)COMPLETE_RESULT}.err" || exit 2
zpty -w shell "source ${(q)${0:A}}"
zpty -r shell text '*:ready:*' || { print -u2 "complete.zsh: no prompt"; exit 2 }
zpty -w -n shell "$3"$'\t'
zpty -r shell text '*:completion-finished:*' ||
  { print -u2 "complete.zsh: no completion"; exit 2 }
cat -- $COMPLETE_RESULT.err >&2
zpty -d shell
