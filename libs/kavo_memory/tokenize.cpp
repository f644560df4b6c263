/*
 * Splits text into search tokens: ASCII letters and digits form lower-cased words, and other
 * characters gather into runs that become overlapping pairs. tokenize makes the input valid UTF-8,
 * then tokenize_valid walks it one code point at a time, flushing a word when a separator arrives
 * and handing a run to push_bigrams when a word character or the end of text closes it.
 */
#include "kavo_memory/tokenize.hpp"

#include <utility>

#include "kavo_core/text.hpp"

namespace kavo_memory::store {

namespace {

bool is_word_char(char32_t c) {
    // Only ASCII counts, so full-width and accented letters join runs instead.
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Full-width and CJK punctuation that neither ends a word nor a run: the characters on both
// sides join as if it were absent.
bool is_skipped(char32_t c) {
    switch (c) {
        case 0xFF01: case 0xFF08: case 0xFF09: case 0xFF0C: case 0xFF1A:
        case 0xFF1B: case 0xFF1F: case 0x3001: case 0x3002:
            return true;
        default:
            return false;
    }
}

void tokenize_valid(std::string_view text, std::vector<std::string>& out) {
    std::string word;
    std::vector<std::string_view> run;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        const char32_t c = kavo_core::text::next_char(text, pos);
        if (is_word_char(c)) {
            // A word character closes the run, but an ASCII blank does not, so "你好 世界" still
            // yields "好世".
            if (!run.empty()) {
                push_bigrams(out, run);
                run.clear();
            }
            // Only A-Z is folded; c is ASCII here, so the narrowing is exact.
            word += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
        } else if (c < 0x80) {
            if (!word.empty()) out.push_back(std::exchange(word, {}));
        } else if (is_skipped(c)) {
            // treated as absent
        } else {
            if (!word.empty()) out.push_back(std::exchange(word, {}));
            // Each element is one whole encoded character, from start up to pos.
            run.push_back(text.substr(start, pos - start));
        }
    }
    if (!word.empty()) out.push_back(std::move(word));
    if (!run.empty()) push_bigrams(out, run);
}

}  // namespace

void push_bigrams(std::vector<std::string>& out, const std::vector<std::string_view>& run) {
    // A lone character stays a token; for n characters the loop yields n-1 pairs, e.g. "记忆卡" gives
    // "记忆" and "忆卡".
    if (run.size() == 1) {
        out.emplace_back(run[0]);
        return;
    }
    for (std::size_t i = 0; i + 1 < run.size(); ++i) {
        std::string pair;
        pair.reserve(run[i].size() + run[i + 1].size());
        pair += run[i];
        pair += run[i + 1];
        out.push_back(std::move(pair));
    }
}

std::vector<std::string> tokenize(std::string_view text) {
    std::vector<std::string> out;
    if (kavo_core::text::is_valid_utf8(text)) {
        tokenize_valid(text, out);
    } else {
        const std::string clean = kavo_core::text::lossy_utf8(text);
        tokenize_valid(clean, out);
    }
    return out;
}

}  // namespace kavo_memory::store
