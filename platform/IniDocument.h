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
#include <unordered_map>
#include <vector>

namespace platform {

struct IniParseOptions {
    // The registry file also takes "#" comments and "quoted" values.
    bool hashComments = false;
    bool unquoteValues = false;
    // When not 0: the most sections and values read; the parse stops at the
    // first beyond them (the report says so), so a file of a million tiny
    // sections costs no more memory than this many.
    size_t maxItems = 0;
    // When not 0: a longer value is left out (the report names its key).
    size_t maxValueBytes = 0;
};

// What a bounded parse left out.
struct IniParseReport {
    bool tooManyItems = false;
    struct LongValue {
        std::string section, key;
        std::string start; // the value's first bytes
        size_t length = 0;
    };
    std::vector<LongValue> longValues;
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
    static IniDocument Parse(std::string_view bytes, const IniParseOptions& options = {},
                             IniParseReport* report = nullptr);

    // The sections and values the document holds.
    size_t ItemCount() const;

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

    // Equal sections in equal order.
    bool operator==(const IniDocument& other) const { return sections_ == other.sections_; }

    // The value as SetValue stores it.
    static std::string CleanValue(std::string_view value);

  private:
    // The index of a section, or of a key in section i; npos when missing.
    size_t SectionIndex(std::string_view name) const;
    size_t KeyIndex(size_t section, std::string_view key) const;
    size_t AddSection(std::string name);
    void AddEntry(size_t section, Entry entry);
    void Reindex();

    std::vector<Section> sections_;
    // Names folded to lower case -> positions, so that neither reading a
    // file of many keys nor looking one up goes through every key.
    std::unordered_map<std::string, size_t> sectionIndex_;
    std::vector<std::unordered_map<std::string, size_t>> keyIndex_;
};

// ASCII case-insensitive comparison, as the file's keys are compared.
bool IniNamesEqual(std::string_view a, std::string_view b);

} // namespace platform
