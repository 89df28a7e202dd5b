/*
 * Builds a DCMTK dataset from dump text written in one of two nesting styles: leading '>' marks
 * per level, or flat lines with explicit item and delimiter tags as in WorklistItem. ParseLine
 * splits each kept line into depth, tag, optional VR and value. ParseDump keeps a stack of the
 * open items and the last sequence in each. It opens and closes items to follow the nesting, and
 * inserts sequences and elements into the innermost item. A malformed line adds a gtest failure
 * naming the line and yields null.
 */
#include "tests/support/Peers.h"

#include "tests/support/PeersInternal.h"

#include <cctype>
#include <sstream>

#include <gtest/gtest.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dctag.h>
#include <dcmtk/dcmdata/dcvr.h>

namespace tbtest {

namespace {

std::string Trim(const std::string& s) {
    // An all-blank string gives an empty string.
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) {
        return {};
    }
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

struct Line {
    // Set by ParseLine, which counts leading '>' one per level; spaces between the marks are
    // allowed.
    int depth = 0; // number of leading '>'
    unsigned group = 0, element = 0;
    // Empty when absent, so the tag's dictionary VR is used.
    std::string vr;    // "" when absent
    std::string value; // without brackets
};

bool ParseLine(const std::string& raw, Line& line, std::string& why) {
    std::string s = Trim(raw);
    while (!s.empty() && s[0] == '>') {
        ++line.depth;
        s = Trim(s.substr(1));
    }
    unsigned g = 0, e = 0;
    int used = 0;
    // used must be 11, the length of "(gggg,eeee)", so "(0010,0010)" passes while "(10,10)" or
    // "(0010, 0010)" fail.
    if (std::sscanf(s.c_str(), "(%4x,%4x)%n", &g, &e, &used) != 2 || used != 11) {
        why = "expected (gggg,eeee)";
        return false;
    }
    line.group = g;
    line.element = e;
    s = Trim(s.substr(11));
    // A VR is exactly two capitals followed by the end or whitespace, so "PN [x]" gives PN and
    // "PN" alone leaves an empty value.
    if (s.size() >= 2 && std::isupper(static_cast<unsigned char>(s[0])) &&
        std::isupper(static_cast<unsigned char>(s[1])) &&
        (s.size() == 2 || std::isspace(static_cast<unsigned char>(s[2])))) {
        line.vr = s.substr(0, 2);
        s = Trim(s.substr(2));
    }
    if (!s.empty() && s[0] == '[') {
        // rfind takes the last ']', so a value may contain ']' itself: "[a]b]" gives "a]b".
        size_t close = s.rfind(']');
        if (close == std::string::npos || close == 0) {
            why = "missing ']'";
            return false;
        }
        line.value = s.substr(1, close - 1);
        return true;
    }
    // Unbracketed: numbers (dcmdump) or dump2dcm's bare text; dcmdump's
    // "(no value available)" and delimiter markers ("-", "na") mean empty.
    size_t hash = s.find('#');
    // Text after '#' is dcmdump's length and multiplicity note, and is dropped.
    s = Trim(hash == std::string::npos ? s : s.substr(0, hash));
    // dcmdump's "(no value available)" starts with '(', so it is caught here too.
    if (s == "-" || s == "na" || (!s.empty() && s[0] == '(')) {
        s.clear();
    }
    line.value = s;
    return true;
}

} // namespace

std::unique_ptr<DcmDataset> ParseDump(const std::string& text) {
    detail::EnsureDcmtkReady();
    // Blank and '#' lines are dropped up front, so the line numbers in failures count only kept
    // lines.
    std::vector<std::string> lines;
    {
        std::istringstream in(text);
        std::string l;
        while (std::getline(in, l)) {
            std::string t = Trim(l);
            if (!t.empty() && t[0] != '#') {
                lines.push_back(t);
            }
        }
    }
    // One '>' line anywhere puts the whole text in depth mode, where delimiter lines are ignored.
    bool depthMode = false;
    for (const auto& l : lines) {
        depthMode = depthMode || l[0] == '>';
    }

    auto dataset = std::make_unique<DcmDataset>();
    // items[k] is the open item at nesting level k; lastSeq[k] the most recent
    // sequence added to it, which receives the items of level k + 1.
    std::vector<DcmItem*> items = {dataset.get()};
    std::vector<DcmSequenceOfItems*> lastSeq = {nullptr};
    // Returns nullptr, which converts to the empty unique_ptr ParseDump returns.
    auto fail = [&](size_t n, const std::string& why) {
        ADD_FAILURE() << "ParseDump: " << why << " in line " << (n + 1) << ": " << lines[n];
        return nullptr;
    };
    // An item can open only in a sequence the current item holds; the new item starts with no
    // sequence of its own.
    auto openItem = [&]() -> bool {
        DcmSequenceOfItems* seq = lastSeq.back();
        if (seq == nullptr) {
            return false;
        }
        auto* item = new DcmItem();
        seq->append(item);
        items.push_back(item);
        lastSeq.push_back(nullptr);
        return true;
    };
    auto closeItem = [&] {
        if (items.size() > 1) {
            items.pop_back();
            lastSeq.pop_back();
        }
    };

    for (size_t n = 0; n < lines.size(); ++n) {
        Line line;
        std::string why;
        if (!ParseLine(lines[n], line, why)) {
            return fail(n, why);
        }
        const bool itemTag = line.group == 0xfffe && line.element == 0xe000;
        const bool itemEnd = line.group == 0xfffe && line.element == 0xe00d;
        const bool seqEnd = line.group == 0xfffe && line.element == 0xe0dd;
        if (depthMode) {
            size_t level = static_cast<size_t>(line.depth);
            if (itemEnd || seqEnd) {
                continue; // nesting comes from the '>' marks alone
            }
            // An item line at level L closes deeper items until L are open, then opens a new item
            // in the last sequence of level L - 1. Example: "(0040,0100) SQ" at level 0 sets
            // lastSeq[0]; an item line at level 1 finds one item open and opens a second.
            if (itemTag) {
                if (level == 0) {
                    return fail(n, "item outside a sequence");
                }
                while (items.size() > level) {
                    closeItem();
                }
                if (items.size() != level || !openItem()) {
                    return fail(n, "item without a sequence");
                }
                continue;
            }
            // Lines without an item line still nest: a level-1 element right after a sequence
            // opens the item implicitly, and later level-1 lines join that same item until an
            // explicit item line starts the next.
            while (items.size() > level + 1) {
                closeItem();
            }
            while (items.size() < level + 1) {
                if (!openItem()) {
                    return fail(n, "nesting without a sequence");
                }
            }
        } else {
            if (line.depth != 0) {
                return fail(n, "mixed nesting styles");
            }
            if (itemTag) {
                if (!openItem()) {
                    return fail(n, "item without a sequence");
                }
                continue;
            }
            if (itemEnd) {
                closeItem();
                continue;
            }
            // An end of sequence while the current item has no open sequence means the item was
            // never ended explicitly, so it is closed first. Afterwards the sequence takes no more
            // items.
            if (seqEnd) {
                if (lastSeq.back() == nullptr) {
                    closeItem();
                }
                lastSeq.back() = nullptr;
                continue;
            }
        }

        // The dictionary supplies the VR unless the line named one, which overrides it.
        DcmTag tag(static_cast<Uint16>(line.group), static_cast<Uint16>(line.element));
        if (!line.vr.empty()) {
            DcmVR vr(line.vr.c_str());
            if (!vr.isStandard()) {
                return fail(n, "unknown VR " + line.vr);
            }
            tag.setVR(vr);
        }
        // A sequence is inserted empty and becomes the target for the items that follow; insert
        // with OFTrue replaces an earlier element with the same tag.
        if (tag.getEVR() == EVR_SQ) {
            auto* seq = new DcmSequenceOfItems(tag);
            if (items.back()->insert(seq, OFTrue).bad()) {
                delete seq;
                return fail(n, "cannot insert sequence");
            }
            lastSeq.back() = seq;
            continue;
        }
        DcmElement* element = nullptr;
        // Creates an element of the tag's VR.
        OFCondition cond = DcmItem::newDicomElementWithVR(element, tag);
        if (cond.bad() || element == nullptr) {
            return fail(n, std::string("cannot create element: ") + cond.text());
        }
        // An empty value leaves the element present but empty, as with "(0040,0012) LO".
        if (!line.value.empty()) {
            cond = element->putString(line.value.c_str());
            if (cond.bad()) {
                delete element;
                return fail(n, std::string("bad value: ") + cond.text());
            }
        }
        if (items.back()->insert(element, OFTrue).bad()) {
            delete element;
            return fail(n, "cannot insert element");
        }
    }
    return dataset;
}

} // namespace tbtest
