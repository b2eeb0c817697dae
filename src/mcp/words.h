// words.h
// The words tool search compares: text split into lower-case words, English
// stems (Snowball's English stemmer, libstemmer) and the related words of a
// lexical database (WordNet 3.0, as a table derived from it when the program
// was built: cmake/wordnet_table.py). Nothing here reads a file or the network.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mcp {

// How text is cut into words.
struct SplitRules {
    // Whether a change from lower to upper case starts a word, as in names
    // (createChatCompletion, IncomingPhoneNumbers: create chat completion,
    // incoming phone numbers).
    bool camelCase = true;
    // Whether common English function words (the, a, my, from, ...) are left out.
    bool dropStopWords = true;
};

// The words of `text`: runs of ASCII letters and digits (other bytes, UTF-8
// included, separate words), lower-cased; a word of one letter is left out.
std::vector<std::string> splitWords(std::string_view text, const SplitRules& rules = {});

// The same words, each handed to `visit` as it is found (the view lasts for
// the call only): no word is allocated.
void forEachWord(std::string_view text, const SplitRules& rules, void (*visit)(void* context, std::string_view word),
                 void* context);

// The Snowball English stem of a lower-case word ("members" -> "member",
// "transcription" -> "transcript"). Thread-safe.
std::string stemWord(std::string_view word);

// What the lexical database relates a lower-case word to: words of the same
// sense (synonyms) and words of the sense just above it (broader: "expel" ->
// "remove"), over the word's most frequent senses as a noun, verb or adjective.
// An inflected form is looked up by its base form, as WordNet's morphology
// finds it (irregular forms, then its suffix rules: "deleting" -> "delete").
// Empty lists for a word the database does not hold.
struct RelatedWords {
    std::vector<std::string_view> synonyms;
    std::vector<std::string_view> broader;
};
RelatedWords relatedWords(std::string_view word);

}  // namespace mcp
