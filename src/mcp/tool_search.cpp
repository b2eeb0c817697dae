#include "mcp/tool_search.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

#include "base/text.h"
#include "client/catalog.h"
#include "mcp/schema.h"
#include "mcp/words.h"

namespace mcp {

namespace {

// Looks words up by view: no word is allocated to be found.
struct WordHash {
    using is_transparent = void;
    size_t operator()(std::string_view w) const { return std::hash<std::string_view>{}(w); }
};
using Words = std::unordered_map<std::string, uint32_t, WordHash, std::equal_to<>>;

constexpr size_t kFields = 8;
// The words a method is known by live in a field of their own after the others.
constexpr size_t kMethodField = kFields;
// Pairs of adjacent words of a tool's name or summary ("phone number", "shared
// link") live in the one after it.
constexpr size_t kPairField = kFields + 1;
constexpr float kPairB = 0.3f;
// A word says what a method does when at least this many tools have it and
// this share of them have that method.
constexpr size_t kMethodWordTools = 3;
constexpr double kMethodWordShare = 0.7;
constexpr float kK1 = 1.2f;
// Length normalisation per field: names and tags are short and say what the
// tool is whatever their length; prose says less the longer it runs.
constexpr float kB[kFields] = {0.3f, 0.3f, 0.75f, 0.75f, 0.3f, 0.75f, 0.6f, 0.75f};
// The words of a field indexed, at most: what a long description says past its
// first paragraphs (notes, examples, caveats) rarely says what the tool does.
constexpr size_t kMaxFieldWords = 200;
// Values of the document read for one endpoint's text, at most.
constexpr size_t kMaxTextValues = 4096;

const std::string& field(const ToolText& t, size_t i) {
    switch (i) {
        case 0: return t.name;
        case 1: return t.path;
        case 2: return t.summary;
        case 3: return t.description;
        case 4: return t.tags;
        case 5: return t.tagText;
        case 6: return t.parameters;
        default: return t.parameterText;
    }
}

const json::Node* member(const json::Node* obj, std::string_view key) {
    return obj != nullptr && obj->isObject() ? obj->asObject().find(key) : nullptr;
}

// Follows local references, a few at most (a cycle ends there).
const json::Node* deref(const json::Node& doc, const json::Node* v) {
    for (int hops = 0; hops < 8 && v != nullptr && v->isObject(); ++hops) {
        const json::Node* ref = v->asObject().find("$ref");
        if (ref == nullptr || !ref->isString() || !ref->asString().starts_with("#/")) return v;
        v = lookupJSONPointer(doc, ref->asString().substr(2));
    }
    return v;
}

void appendText(std::string& out, std::string_view text) {
    if (text.empty()) return;
    if (!out.empty()) out += ' ';
    out.append(text);
}

void appendString(std::string& out, const json::Node* v) {
    if (v != nullptr && v->isString()) appendText(out, v->asString());
}

// The first sentence of a description: what a parameter is, before its details.
void appendFirstSentence(std::string& out, const json::Node* v) {
    if (v == nullptr || !v->isString()) return;
    std::string_view text = v->asString();
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n' || (text[i] == '.' && (i + 1 == text.size() || text[i + 1] == ' ' || text[i + 1] == '\n'))) {
            text = text.substr(0, i);
            break;
        }
    appendText(out, text);
}

class TextReader {
public:
    explicit TextReader(const json::Node& doc) : doc_(doc) {}

    void parameters(const json::Node* list, std::string& out, std::string& text) {
        for (const json::Node& p : list != nullptr ? list->asArray() : std::span<const json::Node>()) {
            if (!spend()) return;
            const json::Node* param = deref(doc_, &p);
            appendString(out, member(param, "name"));
            appendFirstSentence(text, member(param, "description"));
        }
    }

    // The property names of a schema and of the schemas it is made of, down to `depth` levels.
    void properties(const json::Node* schema, std::string& out, std::string& text, int depth) {
        schema = deref(doc_, schema);
        if (schema == nullptr || !schema->isObject() || depth < 0 || !spend()) return;
        if (const json::Node* props = member(schema, "properties"); props != nullptr && props->isObject()) {
            for (const json::Field& f : props->asObject()) {
                if (!spend()) return;
                appendText(out, f.key());
                appendFirstSentence(text, member(deref(doc_, &f.value), "description"));
                properties(&f.value, out, text, depth - 1);
            }
        }
        for (std::string_view k : {"allOf", "oneOf", "anyOf"})
            if (const json::Node* parts = member(schema, k))
                for (const json::Node& s : parts->asArray()) properties(&s, out, text, depth);
        if (const json::Node* items = member(schema, "items")) properties(items, out, text, depth);
    }

private:
    bool spend() { return budget_ > 0 && --budget_ > 0; }
    const json::Node& doc_;
    size_t budget_ = kMaxTextValues;
};


uint64_t pairKey(uint32_t a, uint32_t b) { return uint64_t{a} << 32 | b; }

// The methods, as bits.
constexpr uint8_t kGet = 1, kPost = 2, kPut = 4, kPatch = 8, kDelete = 16;

uint8_t methodBit(std::string_view method) {
    if (method == "GET") return kGet;
    if (method == "POST") return kPost;
    if (method == "PUT") return kPut;
    if (method == "PATCH") return kPatch;
    if (method == "DELETE") return kDelete;
    return 0;
}

// What English verbs of a request do to a resource, and the methods that do it.
enum class Action : uint8_t { None, Read, Create, Change, Remove };

struct ActionWords {
    Action action;
    std::string_view words;  // single words, and pairs joined by '_'
};
constexpr ActionWords kActionWords[] = {
    {Action::Remove, "delete remove erase kick drop purge revoke discard destroy trash wipe expel eject unassign "
                     "unpin uninstall unsubscribe disconnect get_rid take_down throw_away throw_out"},
    {Action::Read, "list show see view read find fetch retrieve look display browse search download lookup inspect "
                   "count which what who how where look_up"},
    {Action::Create, "create make add new upload send post start begin launch run schedule open buy purchase order "
                     "invite give grant assign generate draw write compose ask translate transcribe convert train "
                     "submit set_up"},
    {Action::Change, "update change edit modify rename move fix correct adjust replace configure tweak alter mute "
                     "unmute set"},
};

uint8_t methodsOf(Action a) {
    switch (a) {
        case Action::Read: return kGet;
        case Action::Create: return kPost | kPut;
        case Action::Change: return kPatch | kPut | kPost;
        case Action::Remove: return kDelete;
        case Action::None: break;
    }
    return 0;
}

// The action of one word, or of a pair of words ("get_rid"), by its stem.
Action actionOf(std::string_view stem) {
    // The tables' words, stemmed once.
    static const std::vector<std::pair<std::string, Action>> stems = [] {
        std::vector<std::pair<std::string, Action>> out;
        for (const ActionWords& a : kActionWords) {
            std::string_view list = a.words;
            while (!list.empty()) {
                const size_t sp = list.find(' ');
                std::string w(list.substr(0, sp));
                std::string stemmed;
                for (size_t start = 0; start <= w.size();) {
                    const size_t us = std::min(w.find('_', start), w.size());
                    if (!stemmed.empty()) stemmed += '_';
                    stemmed += stemWord(w.substr(start, us - start));
                    start = us + 1;
                }
                out.emplace_back(std::move(stemmed), a.action);
                if (sp == std::string_view::npos) break;
                list.remove_prefix(sp + 1);
            }
        }
        return out;
    }();
    for (const auto& [w, a] : stems)
        if (w == stem) return a;
    return Action::None;
}

// Whether a tool's path names a collection rather than one member of it: its
// last segment is not a parameter ("/files", "/Recordings.json", not
// "/files/{file_id}#add_shared_link" or "/Recordings/{Sid}.json").
bool namesCollection(std::string_view path) {
    path = path.substr(0, std::min(path.find('#'), path.find('?')));
    while (path.ends_with('/')) path.remove_suffix(1);
    const size_t slash = path.rfind('/');
    return !path.empty() && !path.substr(slash == std::string_view::npos ? 0 : slash + 1).starts_with('{');
}

// Whether `query` asks for many things: a plural noun ("recordings", "servers")
// or a word of number ("list", "all", "which").
bool asksForMany(std::string_view query) {
    bool many = false;
    forEachWord(query, SplitRules{.camelCase = false, .dropStopWords = false},
                [](void* c, std::string_view w) {
                    bool& m = *static_cast<bool*>(c);
                    const bool numberWord = w == "list" || w == "all" || w == "every" || w == "which";
                    const bool plural = w.size() > 3 && w.ends_with('s') && !w.ends_with("ss") &&
                                        !w.ends_with("us") && stemWord(w) != w;
                    if (numberWord || plural) m = true;
                },
                &many);
    return many;
}

// The action of the first verb of `query` that says one (a pair before a single word).
Action actionOfRequest(std::string_view query) {
    const std::vector<std::string> words = splitWords(query, SplitRules{.camelCase = false, .dropStopWords = false});
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string stem = stemWord(words[i]);
        if (i + 1 < words.size()) {
            if (Action a = actionOf(stem + "_" + stemWord(words[i + 1])); a != Action::None) return a;
        }
        if (Action a = actionOf(stem); a != Action::None) return a;
    }
    return Action::None;
}

}  // namespace

std::string_view methodsOfRequest(std::string_view query) {
    switch (actionOfRequest(query)) {
        case Action::Read: return "GET";
        case Action::Create: return "POST PUT";
        case Action::Change: return "PATCH PUT POST";
        case Action::Remove: return "DELETE";
        case Action::None: break;
    }
    return {};
}

RankingOptions plainRanking() {
    RankingOptions o;
    o.weights[0] = 0;
    o.weights[1] = 1;  // path
    o.weights[2] = 1;  // summary
    o.weights[3] = 1;  // description
    o.weights[4] = 0;
    o.weights[5] = 0;
    o.weights[6] = 0;
    o.weights[7] = 0;
    o.oneField = true;
    o.methodWordsWeight = 0;
    o.coordination = 0;
    o.camelCase = false;
    o.stems = false;
    o.synonymWeight = 0;
    o.broaderWeight = 0;
    o.verbMethodBonus = 0;
    o.pairs = false;
    o.collectionBonus = 0;
    o.adjacentWeight = 0;
    o.methodOutOfName = false;
    return o;
}

ToolText toolTextOf(const json::Node& doc, const client::CatalogEndpoint& ep, std::string safeName) {
    ToolText t;
    t.name = std::move(safeName);
    t.path = ep.Path;
    t.method = client::requestMethod(ep);
    t.summary = ep.Description;
    const json::Node* item = deref(doc, member(member(&doc, "paths"), ep.Path));
    const json::Node* op = member(item, platform::lowerASCII(ep.Method));
    if (op == nullptr || !op->isObject()) return t;
    appendString(t.name, member(op, "operationId"));
    const json::Node* summary = member(op, "summary");
    if (summary != nullptr && summary->isString() && summary->asString() != ep.Description)
        appendText(t.summary, summary->asString());
    appendString(t.description, member(op, "description"));
    const json::Node* tagList = member(&doc, "tags");
    if (const json::Node* tags = member(op, "tags"))
        for (const json::Node& tag : tags->asArray()) {
            if (!tag.isString()) continue;
            appendText(t.tags, tag.asString());
            for (const json::Node& known : tagList != nullptr ? tagList->asArray() : std::span<const json::Node>()) {
                const json::Node* name = member(&known, "name");
                if (name != nullptr && name->isString() && name->asString() == tag.asString())
                    appendString(t.tagText, member(&known, "description"));
            }
        }
    TextReader reader(doc);
    reader.parameters(member(item, "parameters"), t.parameters, t.parameterText);
    reader.parameters(member(op, "parameters"), t.parameters, t.parameterText);
    const json::Node* content = member(deref(doc, member(op, "requestBody")), "content");
    if (content != nullptr && content->isObject())
        for (const json::Field& media : content->asObject()) reader.properties(member(&media.value, "schema"), t.parameters, t.parameterText, 1);
    return t;
}

std::vector<std::string> ToolIndex::words(std::string_view text) const {
    std::vector<std::string> out = splitWords(text, SplitRules{.camelCase = options_.camelCase});
    if (options_.stems)
        for (std::string& w : out) w = stemWord(w);
    return out;
}

ToolIndex::ToolIndex(const std::vector<ToolText>& tools, const RankingOptions& options) : options_(options) {
    const size_t n = tools.size();
    const bool methodWords = !options_.oneField && options_.methodWordsWeight > 0;
    const size_t fields = options_.oneField ? 1 : kFields + 2;
    // Words of each tool and field, and the fields' mean lengths.
    std::vector<std::vector<std::vector<uint32_t>>> ids(n, std::vector<std::vector<uint32_t>>(fields));
    std::vector<double> meanLength(fields, 0);
    Words termOfWord;
    for (size_t d = 0; d < n; ++d) {
        for (size_t f = 0; f < kFields; ++f) {
            if (options_.weights[f] <= 0) continue;
            const size_t slot = options_.oneField ? 0 : f;
            struct Visit {
                ToolIndex* index;
                Words* termOfWord;
                std::vector<uint32_t>* out;
                size_t left;
                std::string_view skip;  // the tool's method, upper-cased: not a word of its name
            } visit{this, &termOfWord, &ids[d][slot], kMaxFieldWords,
                    f == 0 && options_.methodOutOfName ? std::string_view(tools[d].method) : std::string_view()};
            forEachWord(field(tools[d], f), SplitRules{.camelCase = options_.camelCase},
                        [](void* c, std::string_view w) {
                            auto& v = *static_cast<Visit*>(c);
                            if (v.left == 0) return;
                            // The method a name repeats ("kavrel_files_get", "get_guild") is the
                            // method's to say: a person's "get" is as often "obtain" or "make".
                            if (!v.skip.empty() && w.size() == v.skip.size() &&
                                std::equal(w.begin(), w.end(), v.skip.begin(),
                                           [](char a, char b) { return a == b + ('a' - 'A'); }))
                                return;
                            --v.left;
                            // Each distinct word is stemmed once: stemming is most of the build's cost.
                            auto known = v.termOfWord->find(w);
                            if (known == v.termOfWord->end()) {
                                ToolIndex& ix = *v.index;
                                auto [it, added] = ix.ids_.try_emplace(ix.options_.stems ? stemWord(w) : std::string(w),
                                                                       static_cast<uint32_t>(ix.terms_.size()));
                                if (added) ix.terms_.emplace_back();
                                known = v.termOfWord->emplace(std::string(w), it->second).first;
                            }
                            v.out->push_back(known->second);
                        },
                        &visit);
        }
        for (size_t f = 0; f < fields; ++f) meanLength[f] += static_cast<double>(ids[d][f].size());
    }
    if (methodWords) {
        // Of each word of the names and summaries: how many tools have it, and how many of each method.
        std::vector<std::string_view> methods;
        std::vector<size_t> methodOf(n, 0);
        for (size_t d = 0; d < n; ++d) {
            if (tools[d].method.empty()) continue;
            auto m = std::find(methods.begin(), methods.end(), tools[d].method);
            if (m == methods.end()) m = methods.insert(methods.end(), tools[d].method);
            methodOf[d] = static_cast<size_t>(m - methods.begin());
        }
        const size_t k = methods.size();
        std::vector<uint32_t> total(terms_.size(), 0), perMethod(terms_.size() * k, 0), distinct;
        for (size_t d = 0; d < n; ++d) {
            if (tools[d].method.empty()) continue;
            distinct.assign(ids[d][0].begin(), ids[d][0].end());
            distinct.insert(distinct.end(), ids[d][2].begin(), ids[d][2].end());
            std::sort(distinct.begin(), distinct.end());
            distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
            for (uint32_t id : distinct) {
                ++total[id];
                ++perMethod[id * k + methodOf[d]];
            }
        }
        std::vector<std::vector<uint32_t>> ofMethod(k);
        for (uint32_t id = 0; id < total.size(); ++id)
            for (size_t m = 0; m < k; ++m) {
                const uint32_t c = perMethod[id * k + m];
                if (c >= kMethodWordTools && static_cast<double>(c) >= kMethodWordShare * static_cast<double>(total[id]))
                    ofMethod[m].push_back(id);
            }
        for (size_t d = 0; d < n; ++d) {
            if (!tools[d].method.empty()) ids[d][kMethodField] = ofMethod[methodOf[d]];
            meanLength[kMethodField] += static_cast<double>(ids[d][kMethodField].size());
        }
    }
    if (!options_.oneField && options_.adjacentWeight > 0) {
        for (size_t d = 0; d < n; ++d) {
            for (size_t f : {size_t{0}, size_t{2}})
                for (size_t i = 0; i + 1 < ids[d][f].size(); ++i) {
                    const uint64_t key = pairKey(ids[d][f][i], ids[d][f][i + 1]);
                    auto [it, added] = pairIds_.try_emplace(key, static_cast<uint32_t>(terms_.size()));
                    if (added) terms_.emplace_back();
                    ids[d][kPairField].push_back(it->second);
                }
            meanLength[kPairField] += static_cast<double>(ids[d][kPairField].size());
        }
    }
    for (double& m : meanLength) m = n == 0 ? 1 : std::max(1.0, m / static_cast<double>(n));

    lengths_.assign(n, 0);
    methods_.assign(n, 0);
    collections_.assign(n, false);
    for (size_t d = 0; d < n; ++d) {
        methods_[d] = methodBit(tools[d].method);
        collections_[d] = !tools[d].method.empty() && namesCollection(tools[d].path);
    }
    std::vector<float> tf(terms_.size(), 0);
    std::vector<uint32_t> seen;
    for (size_t d = 0; d < n; ++d) {
        seen.clear();
        for (size_t f = 0; f < fields; ++f) {
            const float weight = options_.oneField          ? 1.0f
                                 : f == kMethodField        ? options_.methodWordsWeight
                                 : f == kPairField          ? options_.adjacentWeight
                                                            : options_.weights[f];
            const float b = options_.oneField ? 0.75f : f == kMethodField ? 0.0f : f == kPairField ? kPairB : kB[f];
            const float norm = 1 - b + b * static_cast<float>(static_cast<double>(ids[d][f].size()) / meanLength[f]);
            for (uint32_t id : ids[d][f]) {
                if (tf[id] == 0) seen.push_back(id);
                tf[id] += weight / norm;
            }
            lengths_[d] += static_cast<float>(ids[d][f].size());
        }
        for (uint32_t id : seen) {
            terms_[id].postings.push_back({static_cast<uint32_t>(d), tf[id] / (kK1 + tf[id])});
            tf[id] = 0;
        }
    }
    for (Term& t : terms_) {
        const double df = static_cast<double>(t.postings.size());
        t.idf = static_cast<float>(std::log(1 + (static_cast<double>(n) - df + 0.5) / (df + 0.5)));
    }
}

std::vector<SearchHit> ToolIndex::search(std::string_view query, size_t limit) const {
    std::vector<SearchHit> hits;
    if (limit == 0 || lengths_.empty()) return hits;
    // Each term of the query with its weight: a word's own stem counts fully,
    // its related words less; a term reached from two words of the query counts for both.
    std::vector<std::pair<uint32_t, float>> terms;
    std::vector<std::pair<uint32_t, float>> ofWord;
    auto add = [&](std::string_view w, float weight) {
        if (weight <= 0) return;
        for (const std::string& stem : words(w)) {
            auto it = ids_.find(stem);
            if (it == ids_.end()) continue;
            auto same = std::find_if(ofWord.begin(), ofWord.end(), [&](const auto& p) { return p.first == it->second; });
            if (same == ofWord.end()) ofWord.emplace_back(it->second, weight);
            else same->second = std::max(same->second, weight);
        }
    };
    // Which words of the query each term came from, as bits (the first 32 words are told apart).
    std::vector<uint32_t> wordOf;
    uint32_t known = 0;
    auto collect = [&](uint32_t mask) {
        if (ofWord.empty()) return;
        wordOf.insert(wordOf.end(), ofWord.size(), mask);
        known |= mask;
        terms.insert(terms.end(), ofWord.begin(), ofWord.end());
    };
    const bool related = options_.synonymWeight > 0 || options_.broaderWeight > 0;
    auto addRelated = [&](const RelatedWords& r) {
        for (std::string_view s : r.synonyms) add(s, options_.synonymWeight);
        for (std::string_view s : r.broader) add(s, options_.broaderWeight);
    };
    const std::vector<std::string> queryWords = splitWords(query, SplitRules{.camelCase = options_.camelCase});
    for (size_t i = 0; i < queryWords.size(); ++i) {
        const uint32_t bit = i < 32 ? uint32_t{1} << i : 0;
        ofWord.clear();
        add(queryWords[i], 1.0f);
        if (related) addRelated(relatedWords(queryWords[i]));
        collect(bit);
        // Two adjacent words that stand side by side in a tool's name or summary.
        if (options_.adjacentWeight > 0 && i + 1 < queryWords.size() && !pairIds_.empty()) {
            const std::vector<std::string> a = words(queryWords[i]), b = words(queryWords[i + 1]);
            auto ia = a.empty() ? ids_.end() : ids_.find(a.back());
            auto ib = b.empty() ? ids_.end() : ids_.find(b.front());
            if (ia != ids_.end() && ib != ids_.end())
                if (auto p = pairIds_.find(pairKey(ia->second, ib->second)); p != pairIds_.end()) {
                    ofWord.assign(1, {p->second, 1.0f});
                    collect(bit | (i + 1 < 32 ? uint32_t{1} << (i + 1) : 0));
                }
        }
        // Two adjacent words the database holds as one ("waiting line": queue)
        // bring that one's related words, for both.
        if (related && options_.pairs && i + 1 < queryWords.size()) {
            ofWord.clear();
            addRelated(relatedWords(queryWords[i] + "_" + queryWords[i + 1]));
            collect(bit | (i + 1 < 32 ? uint32_t{1} << (i + 1) : 0));
        }
    }
    std::vector<float> scores(lengths_.size(), 0);
    std::vector<uint32_t> matched(lengths_.size(), 0);
    std::vector<uint32_t> touched;
    for (size_t i = 0; i < terms.size(); ++i) {
        const auto& [id, weight] = terms[i];
        const Term& t = terms_[id];
        for (const Posting& p : t.postings) {
            if (scores[p.tool] == 0) touched.push_back(p.tool);
            scores[p.tool] += weight * t.idf * p.weight;
            matched[p.tool] |= wordOf[i];
        }
    }
    const Action action = options_.verbMethodBonus > 0 || options_.collectionBonus > 0 ? actionOfRequest(query) : Action::None;
    const uint8_t asked = options_.verbMethodBonus > 0 ? methodsOf(action) : 0;
    // Reading many things is reading a collection.
    const bool many = options_.collectionBonus > 0 && action == Action::Read && asksForMany(query);
    hits.reserve(touched.size());
    const double told = std::popcount(known);
    for (uint32_t d : touched) {
        if (scores[d] <= 0) continue;
        double score = scores[d];
        if (options_.coordination > 0 && told > 1)
            score *= std::pow(static_cast<double>(std::popcount(matched[d])) / told, options_.coordination);
        if ((methods_[d] & asked) != 0) score *= 1 + options_.verbMethodBonus;
        if (many && collections_[d]) score *= 1 + options_.collectionBonus;
        hits.push_back({d, score});
    }
    auto better = [](const SearchHit& a, const SearchHit& b) {
        return a.score != b.score ? a.score > b.score : a.tool < b.tool;
    };
    if (hits.size() > limit) {
        std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(limit), hits.end(), better);
        hits.resize(limit);
    } else {
        std::sort(hits.begin(), hits.end(), better);
    }
    return hits;
}

}  // namespace mcp
