# bash completion for radoz-ode, the command-line client of duzed.
#
# Works when sourced by itself and when the bash-completion package loads it
# on demand. That package's helpers are used where they exist; without them
# plain compgen does the work.

# The command line as the tool will see it. bash also splits words at ':'
# and '=', which would cut "volid=LABEL" apart; the pieces are glued back
# where no blank separates them. Sets words (raw, quotes kept), cword,
# word_at (the index in COMP_WORDS where each word starts) and cur_raw (the
# current word up to the cursor).
_radoz_ode_words()
{
	words=() word_at=() cword=0 cur_raw=
	local i w rest blanks at=0 start=0 prev=
	for ((i = 0; i <= COMP_CWORD && i < ${#COMP_WORDS[@]}; i++)); do
		w=${COMP_WORDS[i]}
		rest=${COMP_LINE:at}
		blanks=${rest%%[![:space:]]*}
		((at += ${#blanks}))
		if ((i > 0)) && [[ -z $blanks && ($w == [:=]* || $prev == *[:=]) ]]; then
			words[${#words[@]} - 1]+=$w
		else
			words+=("$w")
			word_at+=("$i")
			start=$at
		fi
		((at += ${#w}))
		prev=$w
	done
	cword=$((${#words[@]} - 1))
	((COMP_POINT > start)) && cur_raw=${COMP_LINE:start:COMP_POINT-start}
}

# A word without its shell quoting: backslashes, '...' and "...".
_radoz_ode_dequote()
{
	local in=$1 c quote= i
	REPLY=
	for ((i = 0; i < ${#in}; i++)); do
		c=${in:i:1}
		if [[ $quote == "'" ]]; then
			[[ $c == "'" ]] && quote= || REPLY+=$c
		elif [[ $c == '\' && ($quote != '"' || ${in:i+1:1} == [\"\\\$\`]) ]]; then
			((i++))
			REPLY+=${in:i:1}
		elif [[ $c == '"' ]]; then
			[[ $quote ]] && quote= || quote='"'
		elif [[ $c == "'" && ! $quote ]]; then
			quote="'"
		else
			REPLY+=$c
		fi
	done
}

# The lone ";" that ends the command of -L, however it was quoted.
_radoz_ode_is_end()
{
	[[ $1 == '\;' || $1 == "';'" || $1 == '";"' ]]
}

# The device listing of the tool, or nothing when the daemon does not answer.
# A daemon that accepts but never speaks must not hang the shell: the tool
# gets RADOZ_ODE_COMPLETION_TIMEOUT seconds (3).
_radoz_ode_listing()
{
	if type -P timeout >/dev/null; then
		timeout "${RADOZ_ODE_COMPLETION_TIMEOUT:-3}" radoz-ode -l 2>/dev/null
	else
		command radoz-ode -l 2>/dev/null
	fi
}

# Fills the arrays devs, mntpts (empty for a device that is not mounted) and
# labels, one entry per device, from lines like
# dev=/dev/da0:volid=STICK:fsname=msdosfs:mntpt=/media/STICK:type=usbdisk.
# Each value runs to the next known key; only the type, which always comes
# last, follows the mount point.
_radoz_ode_devices()
{
	devs=() mntpts=() labels=()
	local listing line value
	listing=$(_radoz_ode_listing) || return
	while IFS= read -r line; do
		[[ $line == dev=* ]] || continue
		value=${line#dev=}
		value=${value%%:volid=*} value=${value%%:fsname=*}
		value=${value%%:mntpt=*} value=${value%%:type=*}
		devs+=("$value")
		value=
		if [[ $line == *:mntpt=* ]]; then
			value=${line#*:mntpt=} value=${value%:type=*}
		fi
		mntpts+=("$value")
		value=
		if [[ $line == *:volid=* ]]; then
			value=${line#*:volid=}
			value=${value%%:fsname=*} value=${value%%:mntpt=*}
			value=${value%%:type=*}
		fi
		labels+=("$value")
	done <<<"$listing"
}

# The part of the current word that readline replaces with a match: what
# follows a quote still open, else what follows the word's last ':' or '='
# (where COMP_WORDBREAKS has them). Sets kept, the rest of the word without
# its quoting, and open_quote, the quote still open or nothing.
_radoz_ode_replaced()
{
	local i c quote= breaks=${COMP_WORDBREAKS//[^:=]/} after_break=0 after_quote=0
	for ((i = 0; i < ${#cur_raw}; i++)); do
		c=${cur_raw:i:1}
		if [[ $quote == "'" ]]; then
			[[ $c == "'" ]] && quote=
		elif [[ $c == '\' ]]; then
			((i++))
		elif [[ $quote ]]; then
			[[ $c == '"' ]] && quote=
		elif [[ $c == [\"\'] ]]; then
			quote=$c after_quote=$((i + 1))
		elif [[ $breaks && $c == ["$breaks"] ]]; then
			after_break=$((i + 1))
		fi
	done
	open_quote=$quote
	[[ $quote ]] && after_break=$after_quote
	_radoz_ode_dequote "${cur_raw:0:after_break}"
	kept=$REPLY
}

# Sets REPLY to text quoted for the shell, where quote is the quote that
# stays open before it ("'", '"' or nothing). Outside quotes, a backslash
# goes before each character that the shell would take for more than
# itself; printf %q would also escape harmless ones such as ',', which
# would rewrite what was typed. A control character, which a backslash
# cannot protect, has the text quoted as $'...'.
_radoz_ode_quote()
{
	local text=$1 c i
	REPLY=
	if [[ $2 == "'" ]]; then
		REPLY=${text//"'"/"'\\''"}
		return
	fi
	if [[ ! $2 && $text == *[[:cntrl:]]* ]]; then
		printf -v REPLY %q "$text"
		return
	fi
	for ((i = 0; i < ${#text}; i++)); do
		c=${text:i:1}
		if [[ $2 ]]; then
			[[ $c == [\\\"\$\`] ]] && REPLY+='\'
		elif [[ $c == [[:space:]\\\"\'\$\`\|\&\;\(\)\<\>\*\?\[\]\{\}\!] ||
		    ($i -eq 0 && $c == [#~]) ]]; then
			REPLY+='\'
		fi
		REPLY+=$c
	done
}

# Offers the candidates that begin with the current word.
_radoz_ode_offer()
{
	local c
	local -a matching=()
	for c; do
		[[ $c == "$cur"* ]] && matching+=("$c")
	done
	_radoz_ode_put "${matching[@]}"
}

# Offers these candidates, which match the current word, each as readline
# puts it in place of the part it replaces, quoted for the shell. The
# quoting is done here rather than by readline: its quoting of file names
# also marks every directory with a '/', which shows the root directory as
# "//".
_radoz_ode_put()
{
	local c rest kept open_quote REPLY
	_radoz_ode_replaced
	for c; do
		rest=${c#"$kept"}
		_radoz_ode_quote "$rest" "$open_quote"
		COMPREPLY+=("$REPLY")
	done
}

# Device nodes and mount points for the operand of mode (m, s, v, u or e):
# -m wants a device that is not mounted, -u one that is, and -u and -e also
# take the mount point.
_radoz_ode_operand()
{
	local mode=$1 devs mntpts labels i
	local -a found=()
	_radoz_ode_devices || return
	for ((i = 0; i < ${#devs[@]}; i++)); do
		case $mode in
		m) [[ ${mntpts[i]} ]] || found+=("${devs[i]}") ;;
		u) [[ ${mntpts[i]} ]] && found+=("${devs[i]}" "${mntpts[i]}") ;;
		e) found+=("${devs[i]}" ${mntpts[i]:+"${mntpts[i]}"}) ;;
		*) found+=("${devs[i]}") ;;
		esac
	done
	_radoz_ode_offer "${found[@]}"
}

# The next item of a -b list, in the forms the tool accepts: a "volid="
# label, and a device's name without "/dev/" (the bare name), or its whole
# path once the item begins with "/". A device or label on the list
# already is not offered again, in either form. A label that is the
# daemon's default, the device path, would only repeat the device; a label
# with a comma could not be written as one item. lead is what comes before
# the list in the same word: "-b" when the list is attached to the option.
# Labels are compared without regard to case, as the tool compares them:
# "volid=st" offers "volid=STICK".
_radoz_ode_blacklist()
{
	local lead=$1 list=${cur#"$1"} devs mntpts labels i name head= listed typed
	local -a found=() named=()
	[[ $list == *,* ]] && head=${list%,*},
	listed=,$head
	# The item being typed, with a label (what follows "volid=") in lower case.
	typed=${list##*,}
	name=${typed:6} typed=${typed:0:6}
	typed+=${name,,}
	_radoz_ode_devices || return
	for ((i = 0; i < ${#devs[@]}; i++)); do
		[[ ${devs[i]} == /dev/?* ]] || continue
		name=${devs[i]#/dev/}
		[[ $name == *,* || $listed == *",$name,"* || $listed == *",/dev/$name,"* ]] &&
			continue
		if [[ ${list##*,} == /* ]]; then
			found+=("$lead$head/dev/$name")
		else
			found+=("$lead$head$name")
		fi
	done
	for ((i = 0; i < ${#labels[@]}; i++)); do
		name=${labels[i]}
		[[ -z $name || $name == "${devs[i]}" || $name == *,* ]] && continue
		[[ ${listed,,} != *",volid=${name,,},"* && volid=${name,,} == "$typed"* ]] &&
			named+=("$lead${head}volid=$name")
		listed+="volid=$name,"
	done
	_radoz_ode_offer "${found[@]}"
	_radoz_ode_put "${named[@]}"
}

_radoz_ode_files()
{
	if declare -F _filedir >/dev/null; then
		local cur=$cur_raw
		_filedir
	else
		compopt -o filenames 2>/dev/null
		local IFS=$'\n'
		COMPREPLY+=($(compgen -f -- "$cur"))
	fi
}

# A word of the command that -L runs: the command itself, then its
# arguments as the command's own completion would have them. first is the
# index in COMP_WORDS of the command.
_radoz_ode_hook_word()
{
	local first=$1
	if declare -F _comp_command_offset >/dev/null; then
		_comp_command_offset "$first"
	elif declare -F _command_offset >/dev/null; then
		_command_offset "$first"
	elif ((COMP_CWORD == first)); then
		compopt -o filenames 2>/dev/null
		local IFS=$'\n'
		COMPREPLY+=($(compgen -d -c -- "$cur"))
	else
		_radoz_ode_files
	fi
}

# The options that may still come after those given (their letters): no
# second mode, nothing that stays running with a one-shot command, -f only
# with -e or -u, nothing after -l, -h or -V.
_radoz_ode_options()
{
	local given=$1 o list
	local -a all=()
	if [[ $given == *[lhV]* ]]; then
		list=
	elif [[ $given == *[emsuvi]* ]]; then
		list=
		[[ $given == *[eu]* ]] && list=f
	elif [[ $given == *[aLbUr]* ]]; then
		list=LabUr
	elif [[ $given == *f* ]]; then
		list=eu
	else
		list=LUVabefhilmrsuv
	fi
	for ((o = 0; o < ${#list}; o++)); do
		# -L and -b may be repeated; no other option gains from it.
		[[ ${list:o:1} == [Lb] || $given != *${list:o:1}* ]] &&
			all+=("-${list:o:1}")
	done
	_radoz_ode_offer "${all[@]}"
}

_radoz_ode()
{
	COMPREPLY=()
	local words word_at cword cur_raw cur REPLY
	_radoz_ode_words
	_radoz_ode_dequote "$cur_raw"
	cur=$REPLY

	# Walks the words before the current one as the tool's option parser
	# does: option letters may be clustered, an option argument may follow
	# its letter in the same word, and the first operand (or "--") ends the
	# options. given collects the option letters.
	local i j w letter given= pending= hook=-1 options_end= operand=
	for ((i = 1; i < cword; i++)); do
		w=${words[i]}
		if ((hook >= 0)); then
			_radoz_ode_is_end "$w" && hook=-1
		elif [[ $options_end ]]; then
			operand=1
		elif [[ $pending ]]; then
			[[ $pending == L ]] && hook=$((i + 1))
			pending=
		elif [[ $w == -- ]]; then
			options_end=1
		elif [[ $w == -?* ]]; then
			for ((j = 1; j < ${#w}; j++)); do
				letter=${w:j:1}
				given+=$letter
				if [[ $letter == [LUbv] ]]; then
					if ((j + 1 < ${#w})); then
						[[ $letter == L ]] && hook=$((i + 1))
					else
						pending=$letter
					fi
					break
				fi
			done
		else
			options_end=1 operand=1
		fi
	done

	if ((hook >= 0)); then
		_radoz_ode_hook_word "${word_at[hook]}"
		return 0
	fi
	case $pending in
	L) _radoz_ode_offer mount unmount add remove ;;
	b) _radoz_ode_blacklist "" ;;
	esac
	[[ $pending || $operand ]] && return 0

	# An option argument in the current word, after its letter.
	if [[ ! $options_end && $cur == -[!-]* ]]; then
		local cluster=${cur%%[LUbv]*}
		if [[ $cluster != "$cur" && ${#cluster} -lt $((${#cur} - 1)) ]]; then
			case ${cur:${#cluster}:1} in
			L) _radoz_ode_offer "$cluster"L{mount,unmount,add,remove} ;;
			b) _radoz_ode_blacklist "${cur:0:${#cluster}+1}" ;;
			esac
			return 0
		fi
	fi

	# The operand: what the mode option wants, if the options make a
	# one-shot command at all.
	local mode=${given//[^emsuvi]/}
	mode=${mode:0:1}
	if [[ ! $options_end && $cur == -* ]]; then
		_radoz_ode_options "$given"
	elif [[ $mode == i ]]; then
		_radoz_ode_files
	elif [[ $mode && $given != *[aLlhV]* ]]; then
		_radoz_ode_operand "$mode"
	fi
	# 124 would ask bash to start the completion over.
	return 0
}

complete -F _radoz_ode radoz-ode
