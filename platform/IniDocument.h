#pragma once
// An ini document held in memory: ordered sections of ordered key/value
// lines. QSettings cannot keep this layout (it folds sub-sections, quotes and
// escapes values, splits "a, b" into a list and writes LF), so the settings
// file and the machine-wide registry file both go through this one parser.
//
// Text is bytes: values are kept exactly as the file holds them (ISO 8859-1
// for plain text, UTF-8 for the few wide values); the caller converts.
// Section names and keys are found without regard to ASCII letter case and
// keep the case they were first written in.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct IniParseOptions {
    // The registry file also takes "#" comments and "quoted" values.
    bool hashComments = false;
    bool unquoteValues = false;
};

class IniDocument {
  public:
    struct Entry {
        std::string key;
        std::string value;
        bool operator==(const Entry&) const = default;
    };
    struct Section {
        std::string name;
        std::vector<Entry> entries;
        bool operator==(const Section&) const = default;
    };

    // Every line is trimmed of surrounding blanks (all bytes up to and
    // including the space); lines beginning with ";" are skipped; "[name]"
    // opens a section; other lines split at their first "=" into a trimmed
    // key and a trimmed value. Lines before the first section, lines without
    // "=" and lines with an empty key are dropped. A section or key written
    // twice reads as its first occurrence; later lines of a repeated section
    // join the first.
    static IniDocument Parse(std::string_view bytes, const IniParseOptions& options = {});

    // The whole file: "[name]" CR LF, then "key=value" CR LF for each entry,
    // then an empty line CR LF, section after section. No byte-order mark.
    std::string Serialize() const;

    const std::vector<Section>& Sections() const { return sections_; }
    const Section* FindSection(std::string_view name) const;
    bool HasSection(std::string_view name) const { return FindSection(name) != nullptr; }

    // nullopt when the section or the key is missing.
    std::optional<std::string> Value(std::string_view section, std::string_view key) const;

    // Sets the value, appending the section and the key when missing. CR, LF
    // and NUL inside the value become spaces, so a value can never start a
    // line of its own. Keys and section names are cleaned the same way, and
    // a key also loses "=" (it would split the line elsewhere on reading).
    void SetValue(std::string_view section, std::string_view key, std::string_view value);

    // True when something was removed.
    bool RemoveKey(std::string_view section, std::string_view key);
    bool RemoveSection(std::string_view name);

    bool operator==(const IniDocument&) const = default;

    // The value as SetValue stores it.
    static std::string CleanValue(std::string_view value);

  private:
    Section* FindSectionMutable(std::string_view name);
    std::vector<Section> sections_;
};

// ASCII case-insensitive comparison, as the file's keys are compared.
bool IniNamesEqual(std::string_view a, std::string_view b);

} // namespace platform
