// Patient rows: the record copy, the study cache and the name order.
#include "query/ListViewData.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

// Makes a fresh row whose only set field is the name. It comes in a unique_ptr so it can be pushed
// into a TListTree and sorted there.
std::unique_ptr<TListViewData> Row(const std::string& name) {
    auto row = std::make_unique<TListViewData>();
    row->fPatientData.Name_0010_0010 = name;
    return row;
}

TEST(ListViewData, NewRowHasEmptyRecordAndKnownEmptyStudyList) {
    TListViewData row;
    EXPECT_TRUE(row.fPatientData.Name_0010_0010.empty());
    EXPECT_TRUE(row.fPatientData.ID_0010_0020.empty());
    EXPECT_TRUE(row.fPatientData.UTF8DisplayName.isEmpty());
    // A new row's study list is present but empty. This differs from std::nullopt, which
    // SetStudies can set later.
    ASSERT_TRUE(row.Studies().has_value());
    EXPECT_TRUE(row.Studies()->empty());
}

TEST(ListViewData, PatientDataIsACopyAndStudiesIsTheRowsOwnList) {
    TListViewData row;
    TPatientData data;
    data.ID_0010_0020 = "P1";
    row.SetPatientData(data);
    // Changing the source after SetPatientData does not reach the row, so the row keeps its own
    // copy.
    data.ID_0010_0020 = "changed after storing";
    EXPECT_EQ(row.fPatientData.ID_0010_0020, "P1");

    // PatientData() returns a value; editing that copy leaves the row's record as it was.
    TPatientData copy = row.PatientData();
    copy.ID_0010_0020 = "changed copy";
    EXPECT_EQ(row.fPatientData.ID_0010_0020, "P1");

    TStudyNodeData study;
    study.Study.ID_0020_0010 = "S1";
    // Studies() gives access to the row's own list: the push_back lands in fStudies.
    row.Studies()->push_back(study);
    ASSERT_TRUE(row.fStudies.has_value());
    ASSERT_EQ(row.fStudies->size(), 1u);
    EXPECT_EQ((*row.fStudies)[0].Study.ID_0020_0010, "S1");

    row.SetStudies(std::nullopt);
    EXPECT_FALSE(row.Studies().has_value());
}

TEST(ComparePatientNames, ComparesRawBytesAsUnsigned) {
    struct Case {
        std::string a, b;
        int expected;
    };
    // The expected results are -1, 0 or 1. Bytes compare as unsigned: "z" (0x7A) sorts before
    // "\xE9" (0xE9), even where char is signed and 0xE9 would be negative.
    const std::vector<Case> cases = {
        {"Doe^John", "Doe^John", 0},
        {"", "", 0},
        {"AB", "ABC", -1}, // a name before every longer name it begins
        {"ABC", "AB", 1},
        {"Zeta", "alpha", -1}, // upper case before any lower case
        {"", "A", -1},         // empty before everything
        {"z", "\xE9", -1},     // bytes above 0x7F after ASCII, whatever char is
        {"M\xFCller", "Muller", 1},
        {"doe", "DOE", 1}, // case is not folded
    };
    for (const Case& c : cases) {
        auto a = Row(c.a);
        auto b = Row(c.b);
        EXPECT_EQ(ComparePatientNames(a.get(), b.get()), c.expected) << c.a << " vs " << c.b;
        // Swapping the arguments must negate the result, so each case also checks the order the
        // other way round.
        EXPECT_EQ(ComparePatientNames(b.get(), a.get()), -c.expected) << c.b << " vs " << c.a;
    }
}

TEST(ComparePatientNames, SortsARowListByName) {
    TListTree rows;
    for (const char* name : {"alpha", "ABC", "\xC4rger", "Zeta", "", "AB", "Zeta", "abc"})
        rows.push_back(Row(name));
    // Uppercase names come before lowercase ones, and duplicates sit together. The name starting
    // with byte 0xC4 sorts last, after all ASCII.
    std::sort(rows.begin(), rows.end(), PatientNameLess);
    std::vector<std::string> names;
    for (const auto& row : rows)
        names.push_back(row->fPatientData.Name_0010_0010);
    const std::vector<std::string> expected = {"",     "AB",  "ABC",   "Zeta",
                                               "Zeta", "abc", "alpha", "\xC4rger"};
    EXPECT_EQ(names, expected);
}

} // namespace
