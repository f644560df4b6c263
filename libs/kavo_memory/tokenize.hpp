#pragma once
// The one tokenizer of long-term memory, used both to index cards and skills and to match
// queries against them: lower-cased ASCII words, and overlapping pairs of other characters
// (which suits Chinese text that has no word boundaries).
#include <string>
#include <string_view>
#include <vector>

namespace kavo_memory::store {

// Tokens of `text` in text order, duplicates kept. Invalid UTF-8 is read as U+FFFD.
std::vector<std::string> tokenize(std::string_view text);

// Appends the tokens of one run of non-ASCII characters (each element one whole encoded
// character; the run holds at least one): consecutive pairs, or the single character.
void push_bigrams(std::vector<std::string>& out, const std::vector<std::string_view>& run);

}  // namespace kavo_memory::store
