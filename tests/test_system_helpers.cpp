// System helpers: the machine-wide settings file, folders, version text.
#include "dicom/SupportFunctions.h"
#include "tests/support/Peers.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

#include <cstdlib>
#include <fstream>

namespace {

// Each test points TALLOWBROOK_REGISTRY at registry.ini in its own temp folder, but the file
// exists only once Write is called, so tests that never write exercise the missing-file case.
class Registry : public ::testing::Test {
  protected:
    void SetUp() override { setenv("TALLOWBROOK_REGISTRY", dir.File("registry.ini").c_str(), 1); }
    void TearDown() override { unsetenv("TALLOWBROOK_REGISTRY"); }
    void Write(const std::string& text) { std::ofstream(dir.File("registry.ini")) << text; }
    tbtest::TempDir dir;
};

TEST_F(Registry, MissingFileLeavesTheValueAlone) {
    QString value = "kept";
    GetRegistryParameter("Manufacturer", value);
    EXPECT_EQ(value, "kept");
}

TEST_F(Registry, FileWithoutTheKeyLeavesTheValueAlone) {
    Write("[Software\\Other Vendor]\nManufacturer=Nope\n");
    QString value = "kept";
    GetRegistryParameter("Manufacturer", value);
    EXPECT_EQ(value, "kept");
}

TEST_F(Registry, MissingValueGivesEmptyText) {
    // The header's trailing backslash still matches the section, so the absent key clears the
    // value instead of keeping it.
    Write("[Software\\Zed Ezavuzi\\]\nManufacturer=Acme\n");
    QString value = "kept";
    GetRegistryParameter("ManufacturerModelName", value);
    EXPECT_EQ(value, "");
}

TEST_F(Registry, PresentValueIsRead) {
    // The earlier [Other] section also holds Manufacturer, so this shows that only the matching
    // section is read. Spaces around the key and value are trimmed, and the quotes around the
    // folder are dropped.
    Write("; machine settings\n[Other]\nManufacturer=Wrong\n"
          "[Software\\Zed Ezavuzi]\nManufacturer = Acme Imaging \nDataFolder=\"/srv/data/\"\n");
    QString value;
    GetRegistryParameter("Manufacturer", value);
    EXPECT_EQ(value, "Acme Imaging");
    GetRegistryParameter("DataFolder", value);
    EXPECT_EQ(value, "/srv/data/");
}

TEST(SystemHelpers, Folders) {
    EXPECT_TRUE(GetApplicationFolder().endsWith('/'));
    // All three trailing slashes must be stripped.
    setenv("TALLOWBROOK_COMMON_APPDATA", "/tmp/appdata///", 1);
    EXPECT_EQ(GetCOMMON_APPDATAFolderPath(), "/tmp/appdata");
    unsetenv("TALLOWBROOK_COMMON_APPDATA");
    // Without the override, the default path also ends without a slash.
    EXPECT_FALSE(GetCOMMON_APPDATAFolderPath().endsWith('/'));
    EXPECT_FALSE(GetCurrentUserName().isEmpty());
}

TEST(SystemHelpers, VersionTextComesFromTheBuild) {
    const QString format = "%d.%d.%d buildnumber: %d";
    // A blank path is expected to give the running build's own version.
    const QString own = GetFileVersionText("  ", format);
    EXPECT_TRUE(QRegularExpression(R"(^\d+\.\d+\.\d+ buildnumber: \d+$)").match(own).hasMatch())
        << own.toStdString();
    EXPECT_EQ(GetFileVersionText(GetApplicationFolder() + "test_system_helpers", format), own);
    // A file that carries no version data gives empty text, just as a missing file does.
    EXPECT_EQ(GetFileVersionText("/etc/hostname", format), "");
    EXPECT_EQ(GetFileVersionText("/no/such/file", format), "");
}

} // namespace
