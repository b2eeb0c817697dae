# fish completion for kavrel: commands and sub-commands, the flags of `call`,
# `session create`, `usage` and `pause`, the values of --auth, --by and --format,
# file names after `--data @`, and tool
# names after `call`, read from `kavrel catalog` within a few seconds (nothing when
# the service does not answer). Errors of the programs it runs are discarded.

# The tool names of the service's catalog: the endpoint paths without their "/api/"
# prefix, the short names `kavrel call` accepts. A path with "_" cannot be named (the
# client reads "_" in a tool name as "-"), so it is left out.
function __kavrel_tools
    set -l program (commandline -opc)[1]
    set program (string replace -r '^~' -- $HOME $program)
    env KAVREL_TIMEOUT_SECONDS=2 timeout 3 $program catalog 2>/dev/null </dev/null |
        string match -r -g '^\s*"path":\s*"([^"\\\\]*)"' |
        string replace -r '^/api/' '' |
        string match -v -e _
end

# True when the words before the cursor are exactly `kavrel` and then the words given
# (`__kavrel_at`), or begin with them (`__kavrel_in`).
function __kavrel_at
    set -l words (commandline -opc)
    test (count $words) -eq (math (count $argv) + 1); and test "$words[2..-1]" = "$argv"
end

function __kavrel_in
    set -l words (commandline -opc)
    set -l last (math (count $argv) + 1)
    test (count $words) -ge $last; and test "$words[2..$last]" = "$argv"
end

# True while the command line is `kavrel call` without a tool name yet.
function __kavrel_call_wants_tool
    set -l words (commandline -opc)
    test "$words[2]" = call; or return 1
    set -l skip 0
    for word in $words[3..-1]
        if test $skip = 1
            set skip 0
        else if string match -q -r -- '^--?(auth|data|query)$' $word
            set skip 1
        else if not string match -q -- '-*' $word
            return 1
        end
    end
    return 0
end

# The value of --data after "@": "@-" for standard input, then files and folders.
function __kavrel_data_files
    set -l token (commandline -ct)
    set token (string replace -r -- '^--?data=' '' $token)
    string match -q -- '@*' $token; or return
    echo -e '@-\tstandard input'
    for path in (__fish_complete_path (string sub -s 2 -- $token))
        echo "@$path"
    end
end

complete -c kavrel -f
complete -c kavrel -n '__kavrel_at' -a catalog -d "print the service's tool catalog"
complete -c kavrel -n '__kavrel_at' -a session -d 'buy a funded session'
complete -c kavrel -n '__kavrel_at' -a balance -d "print the bearer session's balance"
complete -c kavrel -n '__kavrel_at' -a call -d 'call one catalog tool'
complete -c kavrel -n '__kavrel_at' -a tools -d 'find catalog tools for a task'
complete -c kavrel -n '__kavrel_at' -a usage -d "print today's local spending counters, or report from the call journal"
complete -c kavrel -n '__kavrel_at' -a pause -d 'stop every paid call of every client of the ledger'
complete -c kavrel -n '__kavrel_at' -a resume -d 'let paid calls go on again'
complete -c kavrel -n '__kavrel_at' -a config -d 'store the bearer token or show the settings'
complete -c kavrel -n '__kavrel_at' -a mcp -d 'run the MCP server on standard input and output'
complete -c kavrel -n '__kavrel_at' -a version -d 'print the version'
complete -c kavrel -n '__kavrel_at' -a help -d 'print the usage text'

complete -c kavrel -n '__kavrel_at session' -a create -d 'buy a funded session'
complete -c kavrel -n '__kavrel_in session create' -l amount -x -d 'session funding amount in sats'
complete -c kavrel -n '__kavrel_in session create' -l show-token -d 'print the bearer token instead of saving it'

complete -c kavrel -n '__kavrel_at tools' -a search -d 'find the tools that best match a task'
complete -c kavrel -n '__kavrel_in tools search' -l limit -x -d 'most tools to show (1 to 50)'

complete -c kavrel -n '__kavrel_at config' -a set-token -d 'store a bearer token read from standard input'
complete -c kavrel -n '__kavrel_at config' -a show -d 'print the effective settings'
complete -c kavrel -n '__kavrel_at mcp' -a serve -d 'run the MCP server'
complete -c kavrel -n '__kavrel_in mcp serve' -l listen -x -d 'serve over HTTP at HOST:PORT'

complete -c kavrel -n '__kavrel_in usage' -l since -x -d 'first UTC day, YYYY-MM-DD'
complete -c kavrel -n '__kavrel_in usage' -l until -x -d 'last UTC day, included, YYYY-MM-DD'
complete -c kavrel -n '__kavrel_in usage' -l by -x -a 'tool day host' -d 'totals per group'
complete -c kavrel -n '__kavrel_in usage' -l format -x -a 'json csv' -d 'output format'
complete -c kavrel -n '__kavrel_in pause' -l reason -x -d 'why paid calls are paused'

complete -c kavrel -n '__kavrel_call_wants_tool' -a '(__kavrel_tools)' -d 'Kavrel tool'
complete -c kavrel -n '__kavrel_in call' -l data -x -a '(__kavrel_data_files)' -d 'JSON body, @file, or @- for stdin'
complete -c kavrel -n '__kavrel_in call' -l query -x -d 'GET query value as key=value (repeatable)'
complete -c kavrel -n '__kavrel_in call' -l auth -x -a 'bearer qel402' -d 'bearer or qel402'
complete -c kavrel -n '__kavrel_in call' -l auto-pay -d 'allow a bounded Qel-402 top-up'
complete -c kavrel -n '__kavrel_in call' -l dry-run -d 'show the request without sending it'
complete -c kavrel -n '__kavrel_in call; and string match -q -- "-*" (commandline -ct)' -a '--pretty=false' -d 'print the body as the service sent it'
