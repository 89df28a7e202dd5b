// The destination list without a window: finding rows, the query and storage
// lists, the default rows, removing rows with their marks, and what "Ok"
// refuses.
#include "app/DestinationTable.h"
#include "app/OptionsCheck.h"

#include <gtest/gtest.h>

namespace {

// Builds a table whose row 0 is the header and whose rows 1 to n hold the given destinations in
// order, so a destination's row number is its place in the list plus one; three destinations give
// a row count of 4.
TDestinationTable Table(std::initializer_list<TDestinationTable::Row> destinations) {
    TDestinationTable table;
    table.SetRowCount(1 + static_cast<int>(destinations.size()));
    // The defaults come before the cells, so every destination cell written below replaces any
    // default text and only row 0 keeps what the defaults put there.
    table.ApplyLoadingDefaults(); // the header row
    int r = 1;
    for (const auto& row : destinations) {
        // SetCell takes the column first and the row second; a Row is indexed by column, in the
        // order description, host, port, AET, type.
        for (int c = 0; c < kDestinationColumns; ++c)
            table.SetCell(c, r, row[static_cast<size_t>(c)]);
        ++r;
    }
    return table;
}

TDestinationTable::Row Dest(const char* description, const char* type = "Storage",
                            const char* host = "127.0.0.1", const char* port = "104",
                            const char* aet = "PACS") {
    return {QString::fromUtf8(description), QString::fromUtf8(host), QString::fromUtf8(port),
            QString::fromUtf8(aet), QString::fromUtf8(type)};
}

} // namespace

// FindRow compares whole descriptions regardless of case and searches from row 0, so the header's
// "Description" is found at 0. Of "Archive" and "archive" the first wins, an empty text matches
// the empty description at row 3, and a prefix such as "Archiv" gives -1.
TEST(DestinationTable, FindsRowsByDescriptionFromTheHeaderRowOn) {
    const TDestinationTable table = Table({Dest("Archive"), Dest("archive"), Dest("")});
    EXPECT_EQ(table.FindRow(QStringLiteral("ARCHIVE")), 1); // first match, any case
    EXPECT_EQ(table.FindRow(QStringLiteral("description")), 0);
    EXPECT_EQ(table.FindRow(QString()), 3);
    EXPECT_EQ(table.FindRow(QStringLiteral("Archiv")), -1);
}

// Only a type of exactly "Storage" lands in the storage list; "storage" in lower case, an empty
// type and an unknown "Archive" all count as query destinations, and both lists keep the row
// order.
TEST(DestinationTable, OnlyTheExactTypeStorageMakesAStorageDestination) {
    const TDestinationTable table =
        Table({Dest("mwl", "Query - MWL"), Dest("store"), Dest("lower", "storage"),
               Dest("empty", ""), Dest("odd", "Archive"), Dest("store2")});
    EXPECT_EQ(table.QueryDescriptions(), (QStringList{"mwl", "lower", "empty", "odd"}));
    EXPECT_EQ(table.StorageDescriptions(), (QStringList{"store", "store2"}));
}

// ItemOfTypeText maps each of the four exact type texts to its item 0 to 3, and every other text,
// including a change of case or an empty one, to 3, the storage item.
TEST(DestinationTable, TypeTextsAndChoices) {
    struct Case {
        const char* text;
        int item;
    };
    for (const Case& c :
         {Case{"Query - MWL", 0}, Case{"Query - StudyRoot", 1}, Case{"Query - PatientRoot", 2},
          Case{"Storage", 3}, Case{"query - mwl", 3}, Case{"", 3}, Case{"Archive", 3}}) {
        EXPECT_EQ(ItemOfTypeText(QString::fromUtf8(c.text)), c.item) << c.text;
    }
    // On 0 to 3 the two functions undo each other; outside that range TypeTextOfItem gives an
    // empty text.
    for (int item = 0; item < 4; ++item)
        EXPECT_EQ(ItemOfTypeText(TypeTextOfItem(item)), item);
    EXPECT_TRUE(TypeTextOfItem(-1).isEmpty());
    EXPECT_TRUE(TypeTextOfItem(4).isEmpty());
}

// Row 3 holds a description before the defaults, which shows that ApplyCreationDefaults fills only
// the header and rows 1 and 2 and neither grows nor shrinks the row count.
TEST(DestinationTable, DefaultRowsSetOnlyTheirCells) {
    TDestinationTable table;
    table.SetRowCount(4);
    table.SetCell(kColDescription, 3, QStringLiteral("kept"));
    table.ApplyCreationDefaults();
    EXPECT_EQ(table.RowCount(), 4);
    EXPECT_EQ(table.RowAt(0),
              (TDestinationTable::Row{"Description", "Host", "Port", "AET", "Type"}));
    EXPECT_EQ(table.RowAt(1),
              (TDestinationTable::Row{"query", "127.0.0.1", "1121", "PACS", "Query - MWL"}));
    EXPECT_EQ(table.RowAt(2),
              (TDestinationTable::Row{"storage", "127.0.0.1", "1121", "PACS", "Storage"}));
    EXPECT_EQ(table.Cell(kColDescription, 3), QStringLiteral("kept"));

    // Loading defaults differ from the creation ones only in the description: both destination
    // rows become "new destination", which the "Ok" check refuses as a duplicate pair.
    table.ApplyLoadingDefaults();
    EXPECT_EQ(table.RowAt(1), (TDestinationTable::Row{"new destination", "127.0.0.1", "1121",
                                                      "PACS", "Query - MWL"}));
    EXPECT_EQ(table.RowAt(2),
              (TDestinationTable::Row{"new destination", "127.0.0.1", "1121", "PACS", "Storage"}));
    // A grid of one destination row gets only the cells it has.
    TDestinationTable small;
    // With two rows there is room only for the header and the query default; the storage default
    // is dropped, not appended.
    small.SetRowCount(2);
    small.ApplyLoadingDefaults();
    EXPECT_EQ(small.RowCount(), 2);
    EXPECT_EQ(small.Cell(kColType, 1), QStringLiteral("Query - MWL"));
}

// RemoveDestination returns false and changes nothing when it would leave fewer than two
// destinations, when the row is the header, or when the row is past the last one. AddDestination
// appends a loading-default query row and returns its row number.
TEST(DestinationTable, RemovingKeepsTwoDestinationsAndNeverTheHeader) {
    TDestinationTable table = Table({Dest("a"), Dest("b")});
    EXPECT_FALSE(table.RemoveDestination(1)); // two destinations stay
    // The row is appended after rows 0 to 2, so the new row is 3 and the count becomes 4.
    EXPECT_EQ(table.AddDestination(), 3);
    EXPECT_EQ(table.RowAt(3), (TDestinationTable::Row{"new destination", "127.0.0.1", "1121",
                                                      "PACS", "Query - MWL"}));
    EXPECT_FALSE(table.RemoveDestination(0));
    // Row 4 is one past the last row of a four-row table.
    EXPECT_FALSE(table.RemoveDestination(4));
    // With three destinations one may go; the rows below move up one, so "b" is now row 1 and the
    // added row is row 2.
    EXPECT_TRUE(table.RemoveDestination(1));
    EXPECT_EQ(table.RowCount(), 3);
    EXPECT_EQ(table.Cell(kColDescription, 1), QStringLiteral("b"));
    EXPECT_EQ(table.Cell(kColDescription, 2), QStringLiteral("new destination"));
    EXPECT_EQ(table.Cell(kColDescription, 0), QStringLiteral("Description"));
}

// A mark below the removed row stays, a mark on it is dropped, and each mark above it moves down
// one. Removing 3 from {1, 3, 4, 300} drops 3, turns 4 into 3 and 300 into 299; removing 7 then
// keeps 1 and 3 and turns 299 into 298.
TEST(DestinationTable, MarksMoveWithTheirRows) {
    std::set<int> marks{1, 3, 4, 300};
    MoveMarksAfterRemoval(marks, 3);
    EXPECT_EQ(marks, (std::set<int>{1, 3, 299}));
    MoveMarksAfterRemoval(marks, 7);
    EXPECT_EQ(marks, (std::set<int>{1, 3, 298}));
}

// ---- "Ok" ----

TEST(OptionsCheck, AETitleRules) {
    struct Case {
        QString title;
        bool valid;
    };
    // Once the blanks at both ends are dropped, a title must have 1 to 16 characters with no
    // backslash and no control character; the tab, U+0085 and U+007F count as controls, an inner
    // blank does not.
    const Case cases[] = {
        {"PACS", true},
        {"ABCDEFGHIJKLMNOP", true},   // 16
        {"ABCDEFGHIJKLMNOPQ", false}, // 17
        {"  PACS  ", true},           // blanks are insignificant
        {"", false},
        {"   ", false},
        {"PA\\CS", false},
        {QStringLiteral("PA\tCS"), false},
        {QStringLiteral("PA") + QChar(0x85) + QStringLiteral("CS"), false},
        {QStringLiteral("PA") + QChar(0x7F), false},
        {"my scu", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsValidAETitle(c.title), c.valid) << c.title.toStdString();
}

// CheckOptionsForSave gives an empty text when everything may be saved and otherwise one message.
// The row numbers in that message are grid rows, where the header is row 0 and the first
// destination is row 1.
TEST(OptionsCheck, RefusalsNameTheRowOrTheField) {
    struct Case {
        const char* name;
        TDestinationTable table;
        QString callingAET;
        QString timeout;
        std::vector<TNamedText> fields;
        QString expected; // the whole message, or a part of it after "~"
    };
    const QString where =
        QStringLiteral(" in the Destinations list on the DICOM options tab, please correct");
    // Two destinations with distinct descriptions and valid cells, the base for the cases that
    // test only the calling AET, the time-out or the extra fields.
    const auto ok = Table({Dest("mwl", "Query - MWL"), Dest("store")});
    // Duplicates compare regardless of case and include the header. The message names the later
    // row first, and with two pairs only the first later row found is reported, so x, y, x, y
    // gives row 3 against row 1. Two empty descriptions clash, one alone passes. A blank host, a
    // port that is not a number from 1 to 65535, and a time-out outside 1 to 3600 are refused.
    // "Müller" passes because its ü is in ISO 8859-1.
    const Case cases[] = {
        {"valid", ok, "TALLOWBROOK", "5", {{"Institution Name", "Müller"}}, ""},
        {"duplicate any case",
         Table({Dest("Archive"), Dest("mwl"), Dest("ARCHIVE")}),
         "A",
         "5",
         {},
         "Duplicate descriptions found at Row 3 and Row 1" + where},
        {"only the first duplicate",
         Table({Dest("x"), Dest("y"), Dest("x"), Dest("y")}),
         "A",
         "5",
         {},
         "Duplicate descriptions found at Row 3 and Row 1" + where},
        {"header row",
         Table({Dest("mwl"), Dest("DeScRiPtIoN")}),
         "A",
         "5",
         {},
         "Duplicate descriptions found at Row 2 and Row 0" + where},
        {"two empty descriptions",
         Table({Dest(""), Dest("a"), Dest("")}),
         "A",
         "5",
         {},
         "Duplicate descriptions found at Row 3 and Row 1" + where},
        {"one empty description", Table({Dest(""), Dest("a")}), "A", "5", {}, ""},
        {"empty host",
         Table({Dest("a"), Dest("b", "Storage", " ")}),
         "A",
         "5",
         {},
         "Empty host at Row 2" + where},
        {"port text",
         Table({Dest("a", "Storage", "h", "1l04")}),
         "A",
         "5",
         {},
         "Port \"1l04\" at Row 1 is not a number from 1 to 65535" + where},
        {"port zero",
         Table({Dest("a", "Storage", "h", "0")}),
         "A",
         "5",
         {},
         "~Port \"0\" at Row 1"},
        {"port too big",
         Table({Dest("a"), Dest("b", "Storage", "h", "65536")}),
         "A",
         "5",
         {},
         "~Port \"65536\" at Row 2"},
        {"port empty", Table({Dest("a", "Storage", "h", "")}), "A", "5", {}, "~Port \"\" at Row 1"},
        {"port highest", Table({Dest("a", "Storage", "h", "65535")}), "A", "5", {}, ""},
        {"called AET long",
         Table({Dest("a", "Storage", "h", "104", "ABCDEFGHIJKLMNOPQ")}),
         "A",
         "5",
         {},
         "AET \"ABCDEFGHIJKLMNOPQ\" at Row 1 is not 1 to 16 characters without \"\\\" or control "
         "characters" +
             where},
        {"called AET empty",
         Table({Dest("a", "Storage", "h", "104", "")}),
         "A",
         "5",
         {},
         "~AET \"\" at Row 1"},
        {"calling AET backslash",
         ok,
         "MY\\SCU",
         "5",
         {},
         "Calling AET \"MY\\SCU\" on the DICOM options tab is not 1 to 16 characters without "
         "\"\\\" or control characters, please correct"},
        {"calling AET empty", ok, "", "5", {}, "~Calling AET \"\""},
        {"time-out empty",
         ok,
         "A",
         "",
         {},
         "Timeout (s) \"\" on the DICOM options tab is not a number from 1 to 3600, please "
         "correct"},
        {"time-out zero", ok, "A", "0", {}, "~Timeout (s) \"0\""},
        {"time-out too long", ok, "A", "3601", {}, "~Timeout (s) \"3601\""},
        {"time-out longest", ok, "A", "3600", {}, ""},
        {"cell outside Latin-1",
         Table({Dest("Ärztehaus"), Dest("東京")}),
         "A",
         "5",
         {},
         "Description at Row 2 holds characters that the settings file cannot store (ISO "
         "8859-1 only)" +
             where},
        {"field outside Latin-1",
         ok,
         "A",
         "5",
         {{"Institution Name on the DICOM options tab", "Łódź"}},
         "Institution Name on the DICOM options tab holds characters that the settings file "
         "cannot store (ISO 8859-1 only), please correct"},
    };
    // The case name in the failure output tells which case failed.
    for (const Case& c : cases) {
        const QString message = CheckOptionsForSave(c.table, c.callingAET, c.timeout, c.fields);
        // A leading "~" asks only that the rest appear somewhere in the message, so the common
        // tail of the text is not checked.
        if (c.expected.startsWith(u'~'))
            EXPECT_TRUE(message.contains(c.expected.mid(1)))
                << c.name << ": " << message.toStdString();
        else
            EXPECT_EQ(message, c.expected) << c.name;
    }
}
