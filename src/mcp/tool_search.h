// tool_search.h
// Finding tools by what a person asks for: a BM25F ranking over the words of
// each tool (its name, path, summary, description, tags and the names of its
// parameters and body properties, read from the OpenAPI document), with English
// stems on both sides and the query widened by the lexical database's related
// words (words.h) at lower weights. The index is built once from a tool list
// and then only read: queries run in parallel without locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "client/catalog.h"
#include "json/json.h"

namespace mcp {

// The words one tool is found by, field by field, as text.
struct ToolText {
    std::string name = {};         // the safe name, and the document's operationId
    std::string path = {};         // the catalog path
    std::string summary = {};      // the catalog's description and the document's summary
    std::string description = {};  // the document's description of the operation
    std::string tags = {};         // the operation's tags
    std::string tagText = {};      // what the document says of those tags
    std::string parameters = {};   // names of its parameters and of its body's properties
    std::string method = {};       // the catalog's method, upper-cased; empty for a built-in
    std::string parameterText = {};  // the first sentence the document says of each parameter and property
};

// The text of one catalog endpoint under `safeName`: what the catalog says of
// it, and what the document's operation at its path and method says (nothing
// more when the document has none). Reads at most a bounded number of values
// of the document (a hostile document costs no more than a large real one).
ToolText toolTextOf(const json::Node& doc, const client::CatalogEndpoint& ep, std::string safeName);

// Which fields a ranking reads and how it treats words. The default is the
// tool search's; `plainRanking()` is a plain BM25 over the summary, the
// description and the path as one field, words as they are: the yardstick
// the benchmark measures the search against.
struct RankingOptions {
    // Weights of ToolText's fields, in its order (the method aside); 0 leaves a field out.
    float weights[8] = {1.0f, 0.5f, 2.0f, 1.5f, 1.0f, 0.5f, 0.3f, 0.1f};
    bool oneField = false;  // the fields with weight as one text (plain BM25)
    // The weight of the words the document uses for what a method does: a
    // word of the names and summaries that most tools having it share one
    // method ("create", "add" for POST in most documents) counts for every tool
    // of that method, as if its summary said it. 0: not learnt.
    float methodWordsWeight = 1.0f;
    // How much a tool that matches only some words of the query loses: its
    // score is multiplied by (matched / words of the query the index knows)
    // to this power. 0: nothing.
    float coordination = 1.0f;
    bool camelCase = true;
    bool stems = true;
    float synonymWeight = 0.3f;  // 0: no related words
    float broaderWeight = 0.15f;
    // Whether two adjacent words of the query are also looked up in the
    // lexical database as one ("phone call", "waiting line").
    bool pairs = true;
    // What the request's verb says of the method: the first word (or pair of
    // words) of the query that English uses for an action on a resource
    // ("kick", "get rid of": DELETE; "show", "which": GET; "make", "add": POST
    // or PUT; "rename", "change": PATCH, PUT or POST) multiplies the score of
    // the tools whose method does that action by (1 + this). 0: not read.
    float verbMethodBonus = 0.75f;
    // When the request reads many things ("list my recordings", "which servers
    // am I in"), the score of a tool whose path names a collection rather than
    // one member of it is multiplied by (1 + this). 0: not read.
    float collectionBonus = 0.3f;
    // The weight of two adjacent words of the query that stand side by side
    // in a tool's name or summary ("phone number", "voice channel"), as a
    // term of their own beside the two words. 0: not indexed.
    float adjacentWeight = 0.5f;
    // Whether the method's own name is left out of a tool's name
    // ("kavrel_files_get", "delete_guild_member"): the method field and the
    // request's verb say it, and a request's "get" is as often "obtain".
    bool methodOutOfName = true;
};

// The methods (a list such as "DELETE" or "PATCH PUT POST") that the action
// `query` asks for does on a resource, by its first verb; empty when it names
// none.
std::string_view methodsOfRequest(std::string_view query);
RankingOptions plainRanking();

struct SearchHit {
    size_t tool = 0;  // index into the list the index was built from
    double score = 0;
};

class ToolIndex {
public:
    ToolIndex() = default;
    explicit ToolIndex(const std::vector<ToolText>& tools, const RankingOptions& options = {});

    size_t size() const { return lengths_.size(); }
    // The best `limit` tools for `query`, best first; ties in list order. Tools
    // sharing no word with the query are not returned.
    std::vector<SearchHit> search(std::string_view query, size_t limit) const;

private:
    struct Posting {
        uint32_t tool;
        float weight;  // the tool's length-normalised, field-weighted frequency
    };
    struct Term {
        std::vector<Posting> postings;
        float idf = 0;
    };
    std::vector<std::string> words(std::string_view text) const;

    RankingOptions options_;
    std::unordered_map<std::string, uint32_t> ids_;
    std::vector<Term> terms_;
    std::vector<float> lengths_;
    std::unordered_map<uint64_t, uint32_t> pairIds_;  // the term of two adjacent terms
    std::vector<uint8_t> methods_;  // each tool's method, as a bit
    std::vector<bool> collections_;  // whether each tool's path names a collection
};

}  // namespace mcp
