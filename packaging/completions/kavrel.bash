# bash completion for kavrel                                  -*- shell-script -*-
#
# Completes the commands and sub-commands, the flags of `call`, `session create`,
# `usage` and `pause`, the values of --auth, --by and --format, file names after
# `--data @`, and tool names after `call`,
# read from `kavrel catalog` within a few seconds (nothing when the service does not
# answer). Nothing is ever printed: errors of the programs it runs are discarded.

# The tool names of the service's catalog, one a line: the endpoint path without
# its "/api/" prefix, the short name `kavrel call` accepts.
_kavrel_tools()
{
    local prog=${1/#\~/$HOME} out line name
    out=$(KAVREL_TIMEOUT_SECONDS=2 timeout 3 "$prog" catalog 2>/dev/null </dev/null) || return 0
    while IFS= read -r line; do
        [[ $line =~ ^[[:space:]]*\"path\":[[:space:]]*\"([^\"\\]*)\" ]] || continue
        name=${BASH_REMATCH[1]#/api/}
        # A path with "_" cannot be named: the client reads "_" in a tool name as "-".
        [[ -n $name && $name != *_* ]] && printf '%s\n' "$name"
    done <<<"$out"
}

_kavrel()
{
    COMPREPLY=()
    # The word as typed, whole. Readline replaces only the part after the last
    # COMP_WORDBREAKS character ("=" and "@" among them), so replies leave out
    # `keep`, what comes before it.
    local line=${COMP_LINE:0:COMP_POINT}
    local word=${line##*[[:space:]]}
    local keep=$word
    while [[ -n $keep && $COMP_WORDBREAKS != *"${keep: -1}"* ]]; do keep=${keep%?}; done

    local -a words
    read -ra words <<<"${line:0:${#line}-${#word}}"
    local n=${#words[@]} command=${words[1]-} prev=${words[n - 1]-}

    local -a candidates=()
    local c
    if ((n <= 1)); then
        candidates=(catalog session balance call tools usage pause resume config mcp version help)
    else
        case $command in
        session)
            if ((n == 2)); then
                candidates=(create)
            elif [[ ${words[2]} == create && $prev != -amount && $prev != --amount ]]; then
                candidates=(--amount --show-token)
            fi
            ;;
        config) ((n == 2)) && candidates=(set-token show) ;;
        tools)
            if ((n == 2)); then
                candidates=(search)
            elif [[ ${words[2]} == search && $word == -* ]]; then
                candidates=(--limit)
            fi
            ;;
        usage)
            local flag=$prev value=$word
            if [[ $word =~ ^--?(by|format)= ]]; then
                flag=${word%%=*}
                value=${word#*=}
            fi
            case $flag in
            -by | --by) for c in tool day host; do candidates+=("${word%"$value"}$c"); done ;;
            -format | --format) for c in json csv; do candidates+=("${word%"$value"}$c"); done ;;
            -since | --since | -until | --until) ;;
            *) candidates=(--since --until --by --format) ;;
            esac
            ;;
        pause) [[ $prev != -reason && $prev != --reason ]] && candidates=(--reason) ;;
        mcp)
            if ((n == 2)); then
                candidates=(serve)
            elif [[ ${words[2]} == serve && $prev != --listen ]]; then
                candidates=(--listen)
            fi
            ;;
        call)
            local flag=$prev value=$word
            if [[ $word =~ ^--?(auth|data|query)= ]]; then
                flag=${word%%=*}
                value=${word#*=}
            fi
            case $flag in
            -auth | --auth)
                for c in bearer qel402; do candidates+=("${word%"$value"}$c"); done
                ;;
            -data | --data)
                if [[ $value == @* ]]; then
                    candidates=("${word%"$value"}@-")
                    while IFS= read -r c; do
                        [[ -d $c ]] && c+=/
                        candidates+=("${word%"$value"}@$c")
                    done < <(compgen -f -- "${value#@}" 2>/dev/null)
                    compopt -o filenames 2>/dev/null
                fi
                ;;
            -query | --query) ;;
            *)
                if [[ $word == -* ]]; then
                    candidates=(--data --query --auth --auto-pay --dry-run --pretty=false)
                else
                    # A tool name, unless one was given already (flags and their values aside).
                    local i have_tool=""
                    for ((i = 2; i < n; i++)); do
                        case ${words[i]} in
                        -auth | --auth | -data | --data | -query | --query) ((i++)) ;;
                        -*) ;;
                        *) have_tool=1 ;;
                        esac
                    done
                    if [[ -n $have_tool ]]; then
                        candidates=(--data --query --auth --auto-pay --dry-run --pretty=false)
                    else
                        mapfile -t candidates < <(_kavrel_tools "${words[0]}")
                    fi
                fi
                ;;
            esac
            ;;
        esac
    fi

    for c in "${candidates[@]}"; do
        [[ $c == "$word"* ]] && COMPREPLY+=("${c#"$keep"}")
    done
    # A directory goes on to its files.
    if ((${#COMPREPLY[@]} == 1)) && [[ ${COMPREPLY[0]} == */ ]]; then
        compopt -o nospace 2>/dev/null
    fi
    return 0
} &&
    complete -F _kavrel kavrel

# ex: filetype=sh
