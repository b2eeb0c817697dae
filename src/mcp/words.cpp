#include "mcp/words.h"

#include <libstemmer.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>

namespace mcp {

namespace wordnet {
// cmake/wordnet_table.py: sorted lines "word \t synonyms \t broader words", or
// "form \t = \t base"; kLines holds where each line begins.
extern const char kText[];
extern const uint32_t kLines[];
extern const size_t kLineCount;
extern const size_t kTextSize;  // without the final zero byte
}  // namespace wordnet

namespace {

bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isWordByte(char c) { return isLower(c) || isUpper(c) || isDigit(c); }

// Words that carry no topic of their own in a request or a description; sorted.
constexpr std::array<std::string_view, 64> kStopWords = {
    "about", "all", "am", "an", "and", "any", "are", "as", "at", "be", "by", "can", "could", "do",
    "does", "for", "from", "had", "has", "have", "he", "her", "his", "how", "i", "if", "in", "into",
    "is", "it", "its", "me", "my", "of", "on", "or", "our", "she", "so", "some", "than", "that",
    "the", "their", "them", "then", "there", "these", "they", "this", "to", "us", "was", "we",
    "were", "what", "when", "which", "who", "will", "with", "would", "you", "your",
};

bool isStopWord(std::string_view w) {
    return std::binary_search(kStopWords.begin(), kStopWords.end(), w);
}

// Lower-cases `raw` into `buf` and hands it on, unless it is too short or a stop word.
void emit(std::string_view raw, const SplitRules& rules, std::string& buf,
          void (*visit)(void*, std::string_view), void* context) {
    if (raw.size() < 2) return;
    buf.assign(raw);
    for (char& c : buf)
        if (isUpper(c)) c = static_cast<char>(c - 'A' + 'a');
    if (rules.dropStopWords && isStopWord(buf)) return;
    visit(context, buf);
}

struct StemmerDeleter {
    void operator()(sb_stemmer* s) const { sb_stemmer_delete(s); }
};

// One line of the table: the text after the word and its tab.
struct TableLine {
    std::string_view word;
    std::string_view rest;
};

TableLine lineAt(size_t i) {
    const char* begin = wordnet::kText + wordnet::kLines[i];
    // Each line ends where the next begins, less its newline.
    const size_t end = i + 1 < wordnet::kLineCount ? wordnet::kLines[i + 1] - 1 : wordnet::kTextSize - 1;
    std::string_view line(begin, wordnet::kText + end - begin);
    const size_t tab = line.find('\t');
    return {line.substr(0, tab), tab == std::string_view::npos ? std::string_view() : line.substr(tab + 1)};
}

// The rest of the line of `word`, or nothing.
std::optional<std::string_view> lookup(std::string_view word) {
    size_t lo = 0, hi = wordnet::kLineCount;
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        const TableLine l = lineAt(mid);
        if (l.word < word) lo = mid + 1;
        else if (word < l.word) hi = mid;
        else return l.rest;
    }
    return std::nullopt;
}

void appendWords(std::vector<std::string_view>& out, std::string_view list) {
    while (!list.empty()) {
        const size_t sp = list.find(' ');
        std::string_view w = list.substr(0, sp);
        if (!w.empty()) out.push_back(w);
        if (sp == std::string_view::npos) break;
        list.remove_prefix(sp + 1);
    }
}

RelatedWords fromLine(std::string_view rest) {
    RelatedWords r;
    const size_t tab = rest.find('\t');
    appendWords(r.synonyms, rest.substr(0, tab));
    if (tab != std::string_view::npos) appendWords(r.broader, rest.substr(tab + 1));
    return r;
}

// WordNet's detachment rules, nouns, verbs and adjectives together.
constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kSuffixRules = {{
    {"ies", "y"}, {"ses", "s"}, {"xes", "x"}, {"zes", "z"}, {"ches", "ch"}, {"shes", "sh"}, {"men", "man"},
    {"es", "e"},  {"es", ""},   {"ed", "e"},  {"ed", ""},   {"ing", "e"},   {"ing", ""},    {"er", ""},
    {"est", ""},  {"s", ""},
}};

}  // namespace

void forEachWord(std::string_view text, const SplitRules& rules, void (*visit)(void*, std::string_view),
                 void* context) {
    std::string buf;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && !isWordByte(text[i])) ++i;
        size_t start = i;
        while (i < text.size() && isWordByte(text[i])) {
            if (rules.camelCase && i > start) {
                const char prev = text[i - 1], c = text[i];
                const bool next = i + 1 < text.size() && isLower(text[i + 1]);
                // aB, or the last capital of a run before a lower-case letter (HTTPServer: HTTP Server).
                if (isUpper(c) && (isLower(prev) || isDigit(prev) || (isUpper(prev) && next))) {
                    emit(text.substr(start, i - start), rules, buf, visit, context);
                    start = i;
                }
            }
            ++i;
        }
        if (i > start) emit(text.substr(start, i - start), rules, buf, visit, context);
    }
}

std::vector<std::string> splitWords(std::string_view text, const SplitRules& rules) {
    std::vector<std::string> out;
    forEachWord(
        text, rules, [](void* c, std::string_view w) { static_cast<std::vector<std::string>*>(c)->emplace_back(w); },
        &out);
    return out;
}

std::string stemWord(std::string_view word) {
    // A stemmer keeps its working state between calls: one per thread.
    thread_local std::unique_ptr<sb_stemmer, StemmerDeleter> stemmer(sb_stemmer_new("english", "UTF_8"));
    if (!stemmer) return std::string(word);
    const sb_symbol* s =
        sb_stemmer_stem(stemmer.get(), reinterpret_cast<const sb_symbol*>(word.data()), static_cast<int>(word.size()));
    if (s == nullptr) return std::string(word);
    return std::string(reinterpret_cast<const char*>(s), static_cast<size_t>(sb_stemmer_length(stemmer.get())));
}

RelatedWords relatedWords(std::string_view word) {
    auto resolve = [](std::string_view w) -> std::optional<RelatedWords> {
        auto rest = lookup(w);
        if (!rest) return std::nullopt;
        if (rest->starts_with("=\t")) {
            auto base = lookup(rest->substr(2));
            if (!base || base->starts_with("=\t")) return std::nullopt;
            return fromLine(*base);
        }
        return fromLine(*rest);
    };
    if (auto r = resolve(word)) return *r;
    std::string base;
    for (const auto& [suffix, ending] : kSuffixRules) {
        if (word.size() <= suffix.size() + 1 || !word.ends_with(suffix)) continue;
        base.assign(word.substr(0, word.size() - suffix.size()));
        base += ending;
        if (auto r = resolve(base)) return *r;
    }
    return {};
}

}  // namespace mcp
