#include "platform/IniDocument.h"

#include <algorithm>
#include <utility>

namespace platform {
namespace {

// Blanks as the file's readers have always taken them: every control byte
// and the space.
bool IsBlank(char c) {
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

std::string_view Unquote(std::string_view s) {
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
    return std::string(Trim(out));
}

} // namespace

bool IniNamesEqual(std::string_view a, std::string_view b) {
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

IniDocument IniDocument::Parse(std::string_view bytes, const IniParseOptions& options) {
    IniDocument doc;
    Section* current = nullptr;
    size_t pos = 0;
    while (pos < bytes.size()) {
        size_t end = bytes.find_first_of("\r\n", pos);
        if (end == std::string_view::npos)
            end = bytes.size();
        std::string_view line = Trim(bytes.substr(pos, end - pos));
        pos = end + 1;
        if (line.empty() || line.front() == ';' || (options.hashComments && line.front() == '#'))
            continue;
        if (line.front() == '[' && line.back() == ']') {
            std::string name(Trim(line.substr(1, line.size() - 2)));
            current = doc.FindSectionMutable(name);
            if (!current) {
                doc.sections_.push_back(Section{std::move(name), {}});
                current = &doc.sections_.back();
            }
            continue;
        }
        const size_t eq = line.find('=');
        if (!current || eq == std::string_view::npos)
            continue;
        std::string_view key = Trim(line.substr(0, eq));
        std::string_view value = Trim(line.substr(eq + 1));
        if (key.empty())
            continue;
        if (options.unquoteValues)
            value = Unquote(value);
        const bool known = std::any_of(current->entries.begin(), current->entries.end(),
                                       [&](const Entry& e) { return IniNamesEqual(e.key, key); });
        if (!known)
            current->entries.push_back(Entry{std::string(key), std::string(value)});
    }
    return doc;
}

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

const IniDocument::Section* IniDocument::FindSection(std::string_view name) const {
    for (const Section& s : sections_)
        if (IniNamesEqual(s.name, name))
            return &s;
    return nullptr;
}

IniDocument::Section* IniDocument::FindSectionMutable(std::string_view name) {
    return const_cast<Section*>(std::as_const(*this).FindSection(name));
}

std::optional<std::string> IniDocument::Value(std::string_view section,
                                              std::string_view key) const {
    const Section* s = FindSection(section);
    if (!s)
        return std::nullopt;
    for (const Entry& e : s->entries)
        if (IniNamesEqual(e.key, key))
            return e.value;
    return std::nullopt;
}

void IniDocument::SetValue(std::string_view section, std::string_view key, std::string_view value) {
    const std::string sectionName = CleanName(section, false);
    const std::string keyName = CleanName(key, true);
    if (keyName.empty())
        return;
    Section* s = FindSectionMutable(sectionName);
    if (!s) {
        sections_.push_back(Section{sectionName, {}});
        s = &sections_.back();
    }
    std::string cleaned = CleanValue(value);
    for (Entry& e : s->entries) {
        if (IniNamesEqual(e.key, keyName)) {
            e.value = std::move(cleaned);
            return;
        }
    }
    s->entries.push_back(Entry{keyName, std::move(cleaned)});
}

bool IniDocument::RemoveKey(std::string_view section, std::string_view key) {
    Section* s = FindSectionMutable(section);
    if (!s)
        return false;
    auto it = std::find_if(s->entries.begin(), s->entries.end(),
                           [&](const Entry& e) { return IniNamesEqual(e.key, key); });
    if (it == s->entries.end())
        return false;
    s->entries.erase(it);
    return true;
}

bool IniDocument::RemoveSection(std::string_view name) {
    auto it = std::find_if(sections_.begin(), sections_.end(),
                           [&](const Section& s) { return IniNamesEqual(s.name, name); });
    if (it == sections_.end())
        return false;
    sections_.erase(it);
    return true;
}

} // namespace platform
