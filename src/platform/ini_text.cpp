/*
 * Finds and edits single entries in INI text held in memory. Both ini_get and ini_set cut the text
 * into lines, let find_section pick the index range of the first matching section, and test lines
 * in it with is_key. The line views point into the caller's text, which must outlive them; ini_set
 * copies them into strings of its own before it changes anything and joins those for its result.
 */
#include "platform/ini_text.h"

#include <cctype>
#include <optional>
#include <utility>
#include <vector>

namespace probelink {
namespace {

struct Line {
    std::string_view text;  // without its line end
    std::string_view end;   // "\n", "\r\n" or nothing (the last line)
};

std::vector<Line> split_lines(std::string_view text) {
    std::vector<Line> lines;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        std::string_view end;
        if (nl != std::string_view::npos) {
            const bool cr = !line.empty() && line.back() == '\r';
            if (cr) line.remove_suffix(1);
            // The "\r" is already off `line`, so its size is where the line end starts: "a\r\nb"
            // gives text "a" and end "\r\n", and leaves "b".
            end = text.substr(line.size(), cr ? 2 : 1);
            text.remove_prefix(nl + 1);
        } else {
            text = {};
        }
        lines.push_back({line, end});
    }
    return lines;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

bool same(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The casts are needed because tolower is undefined for negative values other than EOF.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// The section name of a "[name]" line.
std::optional<std::string_view> section_of(std::string_view line) {
    line = trim(line);
    if (line.empty() || line.front() != '[') return std::nullopt;
    const std::size_t close = line.find(']');
    // Without a "]" the rest of the line is the name. In "[ab]" the bracket is at 3, hence a
    // length of 2.
    return trim(line.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
}

bool is_key(std::string_view line, std::string_view key) {
    // The first "=" ends the name. ";port=1" has the name ";port" and so does not match "port".
    const std::size_t eq = line.find('=');
    return eq != std::string_view::npos && same(trim(line.substr(0, eq)), key);
}

// Index range [begin, end) of the lines inside the first section named `section`.
std::optional<std::pair<std::size_t, std::size_t>> find_section(const std::vector<Line>& lines,
                                                                std::string_view section) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto name = section_of(lines[i].text);
        if (!name || !same(*name, section)) continue;
        // The section runs to the next header or the end of the text; a later section of the same
        // name is not searched.
        std::size_t end = i + 1;
        while (end < lines.size() && !section_of(lines[end].text)) ++end;
        return std::make_pair(i + 1, end);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> ini_get(std::string_view text, std::string_view section, std::string_view key) {
    const std::vector<Line> lines = split_lines(text);
    const auto range = find_section(lines, section);
    if (!range) return std::nullopt;
    for (std::size_t i = range->first; i < range->second; ++i) {
        if (!is_key(lines[i].text, key)) continue;
        std::string_view value = trim(lines[i].text.substr(lines[i].text.find('=') + 1));
        // Trimming came first, so blanks inside the quotes survive. The size test keeps a lone
        // quote from pairing with itself.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        return std::string(value);
    }
    return std::nullopt;
}

std::string ini_set(std::string_view text, std::string_view section, std::string_view key, std::string_view value) {
    const std::vector<Line> lines = split_lines(text);
    // Added lines take the line end of the first line, or "\n" when the text is empty.
    const std::string_view eol = !lines.empty() && lines.front().end == "\r\n" ? "\r\n" : "\n";
    const std::string entry = std::string(key) + "=" + std::string(value);

    std::vector<std::string> out;
    for (const Line& l : lines) out.push_back(std::string(l.text) + std::string(l.end));
    auto ensure_line_end = [&](std::size_t i) {
        // Only the last line can lack an end; without this, the added line would run on behind it.
        if (lines[i].end.empty()) out[i] += eol;
    };

    const auto range = find_section(lines, section);
    if (range) {
        std::size_t insert_after = range->first - 1;  // the section line
        for (std::size_t i = range->first; i < range->second; ++i) {
            if (is_key(lines[i].text, key)) {
                out[i] = entry + std::string(lines[i].end);
                std::string result;
                for (const std::string& s : out) result += s;
                return result;
            }
            // Blank lines at the foot of the section stay below the new entry; an empty section
            // gets it right under its header.
            if (!trim(lines[i].text).empty()) insert_after = i;
        }
        ensure_line_end(insert_after);
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(insert_after) + 1, entry + std::string(eol));
    } else {
        if (!lines.empty()) ensure_line_end(lines.size() - 1);
        out.push_back("[" + std::string(section) + "]" + std::string(eol));
        out.push_back(entry + std::string(eol));
    }
    std::string result;
    for (const std::string& s : out) result += s;
    return result;
}

}  // namespace probelink
