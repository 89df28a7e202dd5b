/*
 * Holds an ini file as ordered sections of ordered entries, with hash maps from case-folded names
 * to positions kept beside them. Parse fills the document line by line; Value, SetValue, RemoveKey
 * and RemoveSection read and edit it; Serialize writes it back with CR LF line ends. The rule
 * every edit keeps is that sectionIndex_ and keyIndex_ give the current vector position of each
 * name. AddSection and AddEntry keep them in step when appending, while removals rebuild them
 * because later positions shift down.
 */
#include "platform/IniDocument.h"

#include <algorithm>
#include <utility>

namespace platform {
namespace {

// Blanks as the file's readers have always taken them: every control byte
// and the space.
bool IsBlank(char c) {
    // The unsigned cast keeps bytes 0x80 and above (Latin-1 letters, UTF-8) from comparing as
    // negative, which would make a signed 0xE9 count as a blank.
    return static_cast<unsigned char>(c) <= ' ';
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

char LowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The form names are indexed by: compared without regard to ASCII case.
std::string Fold(std::string_view name) {
    std::string out(name);
    for (char& c : out)
        c = LowerAscii(c);
    return out;
}

// Same value as std::string_view::npos, the "missing" the header promises.
constexpr size_t kMissing = static_cast<size_t>(-1);

std::string_view Unquote(std::string_view s) {
    // Only a value both opened and closed by a quote loses them: a lone `"` stays as it is, `""`
    // becomes empty and quotes inside are kept.
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"')
        return s.substr(1, s.size() - 2);
    return s;
}

// A line break inside a name would start a line of its own, and "]" would
// end a section line early.
std::string CleanName(std::string_view name, bool isKey) {
    std::string out = IniDocument::CleanValue(name);
    if (isKey)
        std::replace(out.begin(), out.end(), '=', ' ');
    else
        std::replace(out.begin(), out.end(), ']', ' ');
    // Trimming comes after the replacement, so "key=" becomes "key" and a name made only of line
    // breaks becomes empty.
    return std::string(Trim(out));
}

} // namespace

bool IniNamesEqual(std::string_view a, std::string_view b) {
    // Folding works byte by byte, so names of different byte lengths can never match.
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (LowerAscii(a[i]) != LowerAscii(b[i]))
            return false;
    return true;
}

std::string IniDocument::CleanValue(std::string_view value) {
    std::string out(value);
    for (char& c : out)
        if (c == '\r' || c == '\n' || c == '\0')
            c = ' ';
    return out;
}

size_t IniDocument::ItemCount() const {
    size_t n = sections_.size();
    for (const Section& s : sections_)
        n += s.entries.size();
    return n;
}

IniDocument IniDocument::Parse(std::string_view bytes, const IniParseOptions& options,
                               IniParseReport* report) {
    IniDocument doc;
    size_t current = kMissing;
    size_t pos = 0;
    size_t items = 0;
    const auto full = [&] {
        // A maxItems of 0 means no bound. With 2, the third new section or value makes this true,
        // sets the report flag and ends the parse.
        if (options.maxItems == 0 || items < options.maxItems)
            return false;
        if (report)
            report->tooManyItems = true;
        return true;
    };
    while (pos < bytes.size()) {
        size_t end = bytes.find_first_of("\r\n", pos);
        if (end == std::string_view::npos)
            end = bytes.size();
        std::string_view line = Trim(bytes.substr(pos, end - pos));
        // A CR LF pair leaves an empty line between the two bytes, which is skipped as blank.
        pos = end + 1;
        if (line.empty() || line.front() == ';' || (options.hashComments && line.front() == '#'))
            continue;
        if (line.front() == '[' && line.back() == ']') {
            std::string name(Trim(line.substr(1, line.size() - 2)));
            // A repeated section is neither counted nor added: current points at the first one, so
            // its later lines join it.
            current = doc.SectionIndex(name);
            if (current == kMissing) {
                if (full())
                    break;
                current = doc.AddSection(std::move(name));
                ++items;
            }
            continue;
        }
        const size_t eq = line.find('=');
        // Lines before any section and lines without "=" are dropped here.
        if (current == kMissing || eq == std::string_view::npos)
            continue;
        std::string_view key = Trim(line.substr(0, eq));
        std::string_view value = Trim(line.substr(eq + 1));
        if (key.empty())
            continue;
        if (options.unquoteValues)
            value = Unquote(value);
        // A repeated key is skipped before the length check, so a long duplicate is never
        // reported. Unquoting comes first, so the quotes do not count towards maxValueBytes.
        if (doc.KeyIndex(current, key) != kMissing)
            continue;
        if (options.maxValueBytes != 0 && value.size() > options.maxValueBytes) {
            if (report)
                report->longValues.push_back({doc.sections_[current].name, std::string(key),
                                              std::string(value.substr(0, 40)), value.size()});
            continue;
        }
        // Checked only once a line is sure to be added, so skipped lines never use up the item
        // budget.
        if (full())
            break;
        doc.AddEntry(current, Entry{std::string(key), std::string(value)});
        ++items;
    }
    return doc;
}

// An empty document gives an empty string. Each section, the last included, is followed by an
// empty line, which Parse skips on reading back.
std::string IniDocument::Serialize() const {
    std::string out;
    for (const Section& section : sections_) {
        out += '[';
        out += section.name;
        out += "]\r\n";
        for (const Entry& e : section.entries) {
            out += e.key;
            out += '=';
            out += e.value;
            out += "\r\n";
        }
        out += "\r\n";
    }
    return out;
}

size_t IniDocument::SectionIndex(std::string_view name) const {
    const auto it = sectionIndex_.find(Fold(name));
    return it == sectionIndex_.end() ? kMissing : it->second;
}

size_t IniDocument::KeyIndex(size_t section, std::string_view key) const {
    // The section must be a valid position: keyIndex_ holds one map per section.
    const auto& keys = keyIndex_[section];
    const auto it = keys.find(Fold(key));
    return it == keys.end() ? kMissing : it->second;
}

size_t IniDocument::AddSection(std::string name) {
    const size_t index = sections_.size();
    // emplace does not replace an existing name, so callers look the name up first.
    sectionIndex_.emplace(Fold(name), index);
    sections_.push_back(Section{std::move(name), {}});
    keyIndex_.emplace_back();
    return index;
}

void IniDocument::AddEntry(size_t section, Entry entry) {
    auto& entries = sections_[section].entries;
    // The entry's position is the entries' size before the push.
    keyIndex_[section].emplace(Fold(entry.key), entries.size());
    entries.push_back(std::move(entry));
}

void IniDocument::Reindex() {
    sectionIndex_.clear();
    // Removing a section moves every later one down by one, so all maps are rebuilt.
    keyIndex_.assign(sections_.size(), {});
    for (size_t i = 0; i < sections_.size(); ++i) {
        sectionIndex_.emplace(Fold(sections_[i].name), i);
        const auto& entries = sections_[i].entries;
        for (size_t k = 0; k < entries.size(); ++k)
            keyIndex_[i].emplace(Fold(entries[k].key), k);
    }
}

const IniDocument::Section* IniDocument::FindSection(std::string_view name) const {
    const size_t index = SectionIndex(name);
    return index == kMissing ? nullptr : &sections_[index];
}

std::optional<std::string> IniDocument::Value(std::string_view section,
                                              std::string_view key) const {
    const size_t s = SectionIndex(section);
    if (s == kMissing)
        return std::nullopt;
    const size_t k = KeyIndex(s, key);
    if (k == kMissing)
        return std::nullopt;
    return sections_[s].entries[k].value;
}

void IniDocument::SetValue(std::string_view section, std::string_view key, std::string_view value) {
    // Cleaning before the lookup means a name given as "a\n" finds the stored "a".
    const std::string sectionName = CleanName(section, false);
    const std::string keyName = CleanName(key, true);
    // An empty key is ignored. An empty section name is allowed and is written as "[]", which
    // Parse reads back.
    if (keyName.empty())
        return;
    size_t s = SectionIndex(sectionName);
    if (s == kMissing)
        s = AddSection(sectionName);
    std::string cleaned = CleanValue(value);
    if (const size_t k = KeyIndex(s, keyName); k != kMissing)
        sections_[s].entries[k].value = std::move(cleaned);
    else
        AddEntry(s, Entry{keyName, std::move(cleaned)});
}

bool IniDocument::RemoveKey(std::string_view section, std::string_view key) {
    const size_t s = SectionIndex(section);
    if (s == kMissing)
        return false;
    const size_t k = KeyIndex(s, key);
    if (k == kMissing)
        return false;
    auto& entries = sections_[s].entries;
    // Erasing shifts the later entries down one place, so this section's map is rebuilt.
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(k));
    auto& keys = keyIndex_[s];
    keys.clear();
    for (size_t i = 0; i < entries.size(); ++i)
        keys.emplace(Fold(entries[i].key), i);
    return true;
}

bool IniDocument::RemoveSection(std::string_view name) {
    const size_t s = SectionIndex(name);
    if (s == kMissing)
        return false;
    sections_.erase(sections_.begin() + static_cast<std::ptrdiff_t>(s));
    Reindex();
    return true;
}

} // namespace platform
