# Peers for scripts/bench-call: the least a program must do to make the same
# exchanges as one `kavrel call`, as command lines run straight by hyperfine
# (no shell in between). Sourced by the script, which sets:
#   URL     the sandbox's base URL          TOKEN   a funded bearer session
#   HELPER  the payment helper              STATE   the helper's state file
#   TOOL    the tool path, e.g. /api/time (a GET endpoint)
#   VERSION the client's version, as `kavrel version` prints it

# A paid bearer call is two requests: the catalog, then the tool with the token.
# The curl command line makes both in one process over one connection, with the
# headers the client sends.
curl_peer=(curl -sS --fail-with-body
           -H "Accept: application/json" -H "User-Agent: kavrel-client/$VERSION"
           -H "Authorization: Bearer $TOKEN"
           -o /dev/null "$URL/v1/catalog" -o /dev/null "$URL$TOOL")

# A paid helper call is one run of the helper with the client's command line;
# whatever the client does around it (catalog, ledger, spawning) is its overhead.
# The script exports RUST_LOG=warn, the one entry the client adds.
helper_peer=("$HELPER" --state "$STATE" --raw --no-auto-pay get "$URL$TOOL")
