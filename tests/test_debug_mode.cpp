// The hidden debug mode: the Ctrl+click on the logo, the preview of the data
// folder's page files, and the diagnostic zip read back with libzip.
// CTest labels: debug
#include "app/DiagnosticZip.h"
#include "app/PageControl.h"
#include "app/PageFileList.h"
#include "app/PrintPreviewPage.h"
#include "app/SearchPage.h"
#include "app/SelectPatientForm.h"
#include "app/SettingsKeys.h"
#include "tests/support/EmfFixture.h"
#include "tests/support/LayoutCheck.h"
#include "tests/support/Peers.h"
#include "tests/support/QtTestSupport.h"
#include "tests/support/WindowFixtures.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QImage>
#include <QListWidget>
#include <QMouseEvent>
#include <QPixmap>
#include <QTemporaryDir>
#include <QTimer>

#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// ---- Fixture files ---------------------------------------------------------

constexpr quint32 kRedEmf = 0x000000FF;
// Page files colour their own content: file n gets kBlueEmf when n is odd and kRedEmf when it is
// even. The value handed to MakeEmf keeps red in its lowest byte, while the pixels read back are
// QRgb values, so red shows up as 0xFFFF0000 and blue as 0xFF0000FF in the checks below.
constexpr quint32 kBlueEmf = 0x00FF0000;

// Creates every missing parent folder first, so a fixture can name a deep path at once. Opening
// with WriteOnly truncates, so an existing file is replaced; the diagnostic zip test depends on
// this to plant an older non-zip file. ASSERT_TRUE here returns from this helper only, not from
// the calling test.
void WriteFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(bytes);
}

// Samples the pixel at the integer half of each size, well inside the black frame that the
// thumbnail checks find at the left edge.
QRgb Centre(const QImage& image) {
    return image.pixel(image.width() / 2, image.height() / 2);
}

// ---- The main window in the debug mode ------------------------------------

const QString kCaption = QStringLiteral("Select Patient and Study");
// Every Ctrl+click appends this text once more, so after two such clicks the title ends with it
// twice.
const QString kSuffix = QStringLiteral("    -- debug mode enabled");

// Every test gets its own temporary folder. That folder holds the settings, the registry file, the
// application-data folder and the page files, so no state passes from one test to the next.
class DebugModeTest : public ::testing::Test {
  protected:
    // Both objects are made once per process. The scanner configuration is static, so it outlives
    // every test in the suite.
    static void SetUpTestSuite() {
        static tbtest::NoScannerConfig scanner;
        tbtest::Application("test_debug_mode");
    }

    // All of this has to happen before Start, because the window reads the settings, the registry
    // file and the data folder when it is constructed.
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        SetSettingsApplicationFolder(dir_.path());
        // Both variables point into the temporary folder. The Continue test writes its files under
        // "appdata" and expects them in the zip, which it can only do because of these.
        setenv("TALLOWBROOK_REGISTRY", qPrintable(dir_.filePath("registry.ini")), 1);
        setenv("TALLOWBROOK_COMMON_APPDATA", qPrintable(dir_.filePath("appdata")), 1);
        // Messages are collected rather than shown. The hook captures this, so TearDown has to
        // clear it before the fixture is destroyed.
        TSelectPatient::SetMessageHook([this](const QString& text) { messages_.append(text); });
        SetDataFolder(dir_.filePath("pages"));
        QDir().mkpath(dir_.filePath("pages"));
    }

    // The window is destroyed before the hooks are cleared, so nothing it does while closing can
    // reach a hook that is half torn down. Afterwards the settings folder and the environment are
    // reset for the next test.
    void TearDown() override {
        window_.reset();
        TSelectPatient::SetMessageHook({});
        TSelectPatient::SetDiagnosticZipNameHook({});
        SetSettingsApplicationFolder({});
        unsetenv("TALLOWBROOK_REGISTRY");
        unsetenv("TALLOWBROOK_COMMON_APPDATA");
    }

    // The machine-wide key, with DataFolder when `folder` is not null.
    void SetDataFolder(const QString& folder) {
        // The DataFolder line is written only when folder is a null QString, not merely an empty
        // one. The null case is how WithoutADataFolderNothingIsListed leaves the key out.
        QByteArray ini = "[Software\\Zed Ezavuzi]\nManufacturer=Test\n";
        if (!folder.isNull())
            ini += "DataFolder=" + folder.toUtf8() + "\n";
        WriteFile(dir_.filePath("registry.ini"), ini);
    }
    // Names are five digits with leading zeros, so PageFile(3) is "pages/00003.emf" below the
    // temporary folder.
    QString PageFile(int n) const {
        return dir_.filePath(QStringLiteral("pages/%1.emf").arg(n, 5, 10, QLatin1Char('0')));
    }

    // Processing events after show lets the work done at show time finish before the test clicks
    // anything.
    TSelectPatient& Start() {
        window_ = std::make_unique<TSelectPatient>();
        window_->show();
        QCoreApplication::processEvents();
        messages_.clear(); // the settings problems of an empty settings file
        return *window_;
    }

    // A left click on the logo as the operator makes it.
    void ClickLogo(Qt::KeyboardModifiers modifiers) {
        // The click lands at the centre of the logo on the first tab sheet, in the logo's own
        // coordinates.
        QWidget* logo = window_->TabSheet1->Image1;
        const QPointF at(logo->width() / 2.0, logo->height() / 2.0);
        // The press reports LeftButton as held and the release reports no button held, as a real
        // click does. Both carry the modifiers, so the handler sees Ctrl on either event.
        QMouseEvent press(QEvent::MouseButtonPress, at, logo->mapToGlobal(at), Qt::LeftButton,
                          Qt::LeftButton, modifiers);
        QMouseEvent release(QEvent::MouseButtonRelease, at, logo->mapToGlobal(at), Qt::LeftButton,
                            Qt::NoButton, modifiers);
        // sendEvent delivers synchronously, so the handler, including any listing of page files,
        // has finished by the time ClickLogo returns. PreviewTest counts on this when it stops its
        // ticker right after the click.
        QApplication::sendEvent(logo, &press);
        QApplication::sendEvent(logo, &release);
    }

    QListWidget& List() { return *window_->TabSheet3->ImageEnMView1; }
    TPageView& View() { return *window_->TabSheet3->ImageEnView1; }
    // The icon is rendered at the list's thumbnail size and turned into an image, so pixels can be
    // compared.
    QImage EntryThumbnail(int row) {
        return List().item(row)->icon().pixmap(pagefiles::kThumbnailSize).toImage();
    }

    QTemporaryDir dir_;
    std::unique_ptr<TSelectPatient> window_;
    QStringList messages_;
};

// A plain click and a Shift click must change nothing. The first Ctrl click switches the mode on,
// and a later Ctrl+Shift click still counts as a Ctrl click.
TEST_F(DebugModeTest, OnlyACtrlClickOnTheLogoSwitchesItOnAndEachAddsTheSuffix) {
    WriteFile(PageFile(0), tbtest::MakeEmf(kRedEmf));
    TSelectPatient& window = Start();
    // A logo with no width would put the click point outside it, and every check below would then
    // fail for the wrong reason.
    ASSERT_GT(window.TabSheet1->Image1->width(), 0);

    ClickLogo(Qt::NoModifier);
    ClickLogo(Qt::ShiftModifier);
    EXPECT_FALSE(window.DebugMode);
    EXPECT_FALSE(window.PageControl1->TabVisible(2));
    EXPECT_EQ(window.windowTitle(), kCaption);
    EXPECT_EQ(List().count(), 0);
    EXPECT_TRUE(View().IsEmpty());

    // Without "Add Patient" the search page shows no tab row at all.
    EXPECT_FALSE(window.PageControl1->TabRowShown());

    // The preview tab becomes visible, but the first tab stays active. The busy cursor has to be
    // gone once listing ends.
    ClickLogo(Qt::ControlModifier);
    EXPECT_TRUE(window.DebugMode);
    EXPECT_TRUE(window.PageControl1->TabVisible(2));
    EXPECT_TRUE(window.PageControl1->TabRowShown()) << "no way to the preview";
    EXPECT_EQ(window.PageControl1->ActivePageIndex(), 0);
    EXPECT_EQ(window.windowTitle(), kCaption + kSuffix);
    EXPECT_EQ(List().count(), 1);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);

    // Listed afresh, not appended to; the suffix comes once more.
    ClickLogo(Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(window.windowTitle(), kCaption + kSuffix + kSuffix);
    EXPECT_EQ(List().count(), 1);
    EXPECT_TRUE(window.DebugMode);

    // The page stays reachable when the window is shown again and the
    // settings are applied again.
    window.FormShow();
    EXPECT_EQ(window.PageControl1->ActivePageIndex(), 0);
    EXPECT_TRUE(window.PageControl1->TabVisible(2));
    EXPECT_TRUE(window.PageControl1->TabRowShown());

    window.PageControl1->SetActivePage(window.TabSheet3);
    tbtest::GrabIfAsked(&window, QStringLiteral("debug_print_preview"));
    EXPECT_NO_CLIPPED_TEXT(&window);
}

// entries is the length the list must have. Files are listed from 00000 and listing stops before
// the first missing number.
struct PreviewCase {
    const char* name;
    std::vector<int> files;      // the page files present
    std::vector<int> undrawable; // those among them that hold no metafile
    int entries;
};

// Lets gtest print the case by its name instead of dumping its bytes.
void PrintTo(const PreviewCase& c, std::ostream* os) {
    *os << c.name;
}

// The parameter interface is mixed into DebugModeTest, so every case gets the same SetUp and
// TearDown.
class PreviewTest : public DebugModeTest, public ::testing::WithParamInterface<PreviewCase> {};

TEST_P(PreviewTest, ListsThePageFilesUpToTheFirstGapOneEntryPerFile) {
    const PreviewCase& c = GetParam();
    for (int n : c.files) {
        const bool broken =
            std::find(c.undrawable.begin(), c.undrawable.end(), n) != c.undrawable.end();
        // An undrawable file holds plain text where a metafile is expected. Every other file is
        // blue when odd and red when even.
        WriteFile(PageFile(n), broken ? QByteArray("not a metafile at all, only some text")
                                      : tbtest::MakeEmf(n % 2 ? kBlueEmf : kRedEmf));
    }
    TSelectPatient& window = Start();

    // The window is served while the files are drawn on another thread:
    // its timers run under the busy cursor before the last entry is there.
    int busyTicks = 0;
    // A zero-millisecond timer fires only when an event loop runs. busyTicks therefore grows only
    // if the click handler serves events while the busy cursor is up and the list is still short.
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [this, &busyTicks, &c] {
        const QCursor* cursor = QApplication::overrideCursor();
        if (cursor && cursor->shape() == Qt::WaitCursor && List().count() < c.entries)
            ++busyTicks;
    });
    ticker.start(0);
    ClickLogo(Qt::ControlModifier);
    ticker.stop();
    // Only cases that have entries have anything to draw. NoFileZero lists nothing, so there may
    // be no tick at all.
    if (c.entries > 0) {
        EXPECT_GT(busyTicks, 0) << "the window was not served while the page files were drawn";
    }
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);

    // The loop below indexes items by row, so it must not run when the count is wrong.
    ASSERT_EQ(List().count(), c.entries);
    for (int n = 0; n < c.entries; ++n) {
        SCOPED_TRACE(n);
        // Row n must carry the path of file n, as UserRole data.
        EXPECT_EQ(List().item(n)->data(Qt::UserRole).toString(), PageFile(n));
        const QImage thumb = EntryThumbnail(n);
        const bool broken =
            std::find(c.undrawable.begin(), c.undrawable.end(), n) != c.undrawable.end();
        if (broken) {
            // QImage equality also compares formats, so the placeholder is converted to the
            // thumbnail's format first. The tooltip has to say something about the failure.
            EXPECT_EQ(thumb, pagefiles::PlaceholderThumbnail().convertToFormat(thumb.format()));
            EXPECT_FALSE(List().item(n)->toolTip().isEmpty());
        } else {
            // The centre shows the file's own colour, and the middle of the left edge shows the
            // opaque black frame.
            EXPECT_EQ(Centre(thumb), n % 2 ? 0xFF0000FFu : 0xFFFF0000u);
            EXPECT_EQ(thumb.pixel(0, thumb.height() / 2), 0xFF000000u) << "black frame";
        }
    }

    // Entry 0 is shown at once; choosing an entry shows its own file.
    const bool firstBroken = !c.undrawable.empty() && c.undrawable.front() == 0;
    // Entry 0 is shown as soon as the list is built. The view stays empty when there are no
    // entries or entry 0 cannot be drawn.
    if (c.entries == 0 || firstBroken) {
        EXPECT_TRUE(View().IsEmpty());
    } else {
        EXPECT_EQ(Centre(View().Image()), 0xFFFF0000u);
    }
    window.PageControl1->SetActivePage(window.TabSheet3);
    tbtest::GrabIfAsked(&window, QStringLiteral("debug_preview_") + QLatin1String(c.name));
    // Choosing from the last entry down means every selection differs from the entry already on
    // display until entry 0 comes last. A view that never changed would therefore fail.
    for (int n = c.entries - 1; n >= 0; --n) {
        window.ImageEnMView1ImageSelect(n);
        const bool broken =
            std::find(c.undrawable.begin(), c.undrawable.end(), n) != c.undrawable.end();
        if (broken) {
            EXPECT_TRUE(View().IsEmpty()) << n;
        } else {
            EXPECT_EQ(Centre(View().Image()), n % 2 ? 0xFF0000FFu : 0xFFFF0000u) << n;
        }
    }
}

// Files 0, 1 and 3 give two entries, because 2 is missing. An undrawable file 1 still takes row 1.
// Files 1 and 2 without 0 give no entries. Each case name becomes the test name.
INSTANTIATE_TEST_SUITE_P(PageFiles, PreviewTest,
                         ::testing::Values(PreviewCase{"StopsAtTheMissingTwo", {0, 1, 3}, {}, 2},
                                           PreviewCase{
                                               "UndrawableKeepsItsPlace", {0, 1, 2}, {1}, 3},
                                           PreviewCase{"UndrawableFirst", {0, 1}, {0}, 2},
                                           PreviewCase{"NoFileZero", {1, 2}, {}, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DebugModeTest, WithoutADataFolderNothingIsListed) {
    // Were the missing folder taken as the current or the root folder, the
    // page file here would be found.
    SetDataFolder(QString());
    WriteFile(dir_.filePath("cwd/00000.emf"), tbtest::MakeEmf(kRedEmf));
    const QString before = QDir::currentPath();
    // The current folder is restored right after the click, before any check, so later tests are
    // not run from inside it.
    ASSERT_TRUE(QDir::setCurrent(dir_.filePath("cwd")));
    TSelectPatient& window = Start();
    ClickLogo(Qt::ControlModifier);
    QDir::setCurrent(before);
    EXPECT_TRUE(window.DebugMode);
    EXPECT_EQ(List().count(), 0);
    EXPECT_TRUE(View().IsEmpty());
}

// ---- The diagnostic zip ----------------------------------------------------

using Members = std::map<std::string, QByteArray>;

// The members of a zip as libzip reads them back: names and bytes; an
// archive libzip refuses fails the test.
Members ReadZip(const QString& path) {
    // ZIP_CHECKCONS asks libzip to check the archive for consistency as it opens it. On failure,
    // code holds libzip's error number.
    Members members;
    int code = 0;
    zip_t* archive =
        zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
    EXPECT_NE(archive, nullptr) << "libzip error " << code;
    // An empty map makes the caller's size checks fail, instead of crashing on a null archive.
    if (!archive)
        return members;
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        EXPECT_EQ(zip_stat_index(archive, zip_uint64_t(i), 0, &st), 0);
        // The buffer is sized from the stat data, so a read that returns exactly st.size proves
        // that the stored length and the content agree.
        QByteArray bytes(qsizetype(st.size), '\0');
        zip_file_t* file = zip_fopen_index(archive, zip_uint64_t(i), 0);
        EXPECT_NE(file, nullptr);
        if (file) {
            EXPECT_EQ(zip_fread(file, bytes.data(), st.size), zip_int64_t(st.size));
            zip_fclose(file);
        }
        // Members above 1000 bytes, such as the files of about 2000 bytes in
        // HundredAndFiftyFilesAndALargeOne, must be deflated. Short members such as "a" may be
        // stored.
        if (st.size > 1000) {
            EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE) << st.name;
        }
        // emplace fails on a name already present, which exposes a duplicate member.
        EXPECT_TRUE(members.emplace(st.name, bytes).second) << "twice: " << st.name;
    }
    zip_close(archive);
    return members;
}

// What a case expects beyond the members: the files left out (path below
// the application-data folder, shown as the outcome shows it, to a piece of
// the reason) and the files packed under another name (path to member).
struct Expected {
    // extra names files that do not exist on disk and is appended to the listing. skipped maps a
    // path to a piece of its reason. renamed maps a path, with its odd bytes shown as \xNN, to its
    // member name. beforeWrite runs between listing and writing.
    std::vector<diagnosticzip::TFound> extra; // listed, though not found in the folders
    std::map<std::string, std::string> skipped;
    std::map<std::string, std::string> renamed;
    std::function<void(const QString& base)> beforeWrite; // the folders change after listing
};

struct ZipCase {
    const char* name;
    // build creates the tree below base and fills in the members and extras it expects.
    std::function<void(const QString& base, Members& expected, Expected& more)> build;
};

// A null expected means the file exists but must not appear in the zip.
void Put(const QString& base, const std::string& member, const QByteArray& bytes,
         Members* expected) {
    WriteFile(QDir(base).filePath(QString::fromStdString(member)), bytes);
    if (expected)
        (*expected)[member] = bytes;
}

// A file put under a name given in bytes, which need not be text.
void PutRaw(const QString& base, const QByteArray& relative, const QByteArray& bytes) {
    // The name goes to fopen as raw bytes. That way newlines, tabs and bytes that are not UTF-8
    // reach the disk exactly, which a QString path would not allow.
    const QByteArray path = QFile::encodeName(base) + '/' + relative;
    FILE* file = std::fopen(path.constData(), "wb");
    ASSERT_NE(file, nullptr) << path.toStdString();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), file);
    std::fclose(file);
}

void Link(const QString& target, const QString& base, const QString& relative) {
    // The target is stored as given. A relative target such as "Tallowbrook.ini" therefore
    // resolves from the folder that holds the link.
    ASSERT_EQ(symlink(QFile::encodeName(target).constData(),
                      QFile::encodeName(QDir(base).filePath(relative)).constData()),
              0);
}

// A secret beside the application-data folder that no link may bring in.
QString Secret(const QString& base) {
    // The file lies in the parent of base, outside the tree that is packed. Its marker text
    // "secret-hash" is looked for in every member afterwards.
    const QString path = QFileInfo(base).absolutePath() + QStringLiteral("/secret/shadow");
    WriteFile(path, "root:secret-hash:19000::::::");
    return path;
}

const ZipCase kZipCases[] = {
    {"SameNameInConfigAndSpool",
     [](const QString& base, Members& e, Expected&) {
         // The same file name in two folders gives two members, because members keep their folder
         // path. A hidden file and a UTF-8 name with an accent are packed unchanged.
         Put(base, "Quillharbor/Config/Tallowbrook.ini", "[config]\nkey=1\n", &e);
         Put(base, "Quillharbor/Spool/Tallowbrook.ini", "[spool]\nkey=2\n", &e);
         Put(base, "Quillharbor/Config/.hidden", "hidden", &e);
         Put(base, "Quillharbor/Config/Rapport é.txt", "utf-8 name", &e);
     }},
    {"OnlyTheMasksOfTheDataFolder",
     [](const QString& base, Members& e, Expected&) {
         // In the data folder itself only the .emf, .HDR and .pdf files are expected. The .txt
         // file, the "old" sub-folder and the folder outside the searched ones are not.
         Put(base, "Quillharbor/00000.emf", tbtest::MakeEmf(kRedEmf), &e);
         Put(base, "Quillharbor/job.HDR", "header", &e);
         Put(base, "Quillharbor/manual.pdf", "%PDF-1.4", &e);
         Put(base, "Quillharbor/notes.txt", "not asked for", nullptr);
         // A folder's own sub-folders are not searched.
         Put(base, "Quillharbor/Config/old/Tallowbrook.ini", "older", nullptr);
         Put(base, "Quillharbor/Config/Tallowbrook.ini", "current", &e);
         Put(base, "Elsewhere/Config/x.ini", "another product", nullptr);
     }},
    {"UnreadableFilesAreLeftOutWithTheirReason",
     [](const QString& base, Members& e, Expected& more) {
         // Readable files on either side of the problem files must still be packed.
         Put(base, "Quillharbor/Spool/before.dcm", "before", &e);
         Put(base, "Quillharbor/Spool/after.dcm", "after", &e);
         // A pipe would block a reader for ever; it is no file.
         mkfifo(qPrintable(QDir(base).filePath(QStringLiteral("Quillharbor/Spool/pipe"))), 0600);
         more.skipped["Quillharbor/Spool/pipe"] = "not a regular file";
         // Root can read a file with mode 0. As root, the file is expected as a member and not as
         // left out. "ermission denied" matches the reason whether or not it starts with a
         // capital.
         Put(base, "Quillharbor/Spool/locked.dcm", "locked", geteuid() == 0 ? &e : nullptr);
         chmod(qPrintable(QDir(base).filePath(QStringLiteral("Quillharbor/Spool/locked.dcm"))), 0);
         if (geteuid() != 0)
             more.skipped["Quillharbor/Spool/locked.dcm"] = "ermission denied";
         // Larger than any file a diagnosis needs; sparse, so it costs no disk.
         QFile huge(QDir(base).filePath(QStringLiteral("Quillharbor/Spool/huge.dcm")));
         ASSERT_TRUE(huge.open(QIODevice::WriteOnly));
         // 513 × 1024 × 1024 is 537919488 bytes, one MiB over the limit named in the reason.
         ASSERT_TRUE(huge.resize(513ll * 1024 * 1024));
         huge.close();
         more.skipped["Quillharbor/Spool/huge.dcm"] = "537919488 bytes, more than the 512 MB";
         // Listed, then gone before it is read.
         more.extra.push_back({"Quillharbor/Spool/", "vanished.dcm"});
         more.skipped["Quillharbor/Spool/vanished.dcm"] = "No such file";
     }},
    {"LinksAreNotFollowed",
     [](const QString& base, Members& e, Expected& more) {
         // Three file links and one folder link are each left out with a reason, and the first
         // reason names the link's target. The relative alias points at a real file that is
         // packed, yet the alias is still left out. The Spool link is left out whole, so the
         // spool.dcm beside the secret never appears.
         const QString secret = Secret(base);
         Put(base, "Quillharbor/Config/Tallowbrook.ini", "config", &e);
         Link(secret, base, QStringLiteral("Quillharbor/Config/shadow-link.ini"));
         more.skipped["Quillharbor/Config/shadow-link.ini"] =
             "symbolic link (to " + secret.toStdString() + ")";
         // Not even to a file inside the folders packed.
         Link(QStringLiteral("Tallowbrook.ini"), base,
              QStringLiteral("Quillharbor/Config/alias.ini"));
         more.skipped["Quillharbor/Config/alias.ini"] = "links are not followed";
         Link(secret, base, QStringLiteral("Quillharbor/page.emf"));
         more.skipped["Quillharbor/page.emf"] = "symbolic link";
         // A folder that is a link is left out whole.
         WriteFile(QFileInfo(secret).absolutePath() + QStringLiteral("/spool.dcm"), "elsewhere");
         Link(QFileInfo(secret).absolutePath(), base, QStringLiteral("Quillharbor/Spool"));
         more.skipped["Quillharbor/Spool"] = "symbolic link";
     }},
    {"AFileSwappedForALinkAfterListingIsLeftOut",
     [](const QString& base, Members& e, Expected& more) {
         // b.dcm is a regular file when listed and becomes a link before writing. Only a check
         // made at write time can leave it out.
         Put(base, "Quillharbor/Spool/a.dcm", "a", &e);
         Put(base, "Quillharbor/Spool/b.dcm", "b", nullptr);
         more.beforeWrite = [](const QString& base) {
             const QString b = QDir(base).filePath(QStringLiteral("Quillharbor/Spool/b.dcm"));
             QFile::remove(b);
             Link(Secret(base), base, QStringLiteral("Quillharbor/Spool/b.dcm"));
         };
         more.skipped["Quillharbor/Spool/b.dcm"] = "symbolic link";
     }},
    {"UnsafeNamesAreReplacedAndNamed",
     [](const QString& base, Members& e, Expected& more) {
         // On POSIX a backslash is an ordinary character, so the whole string is one file name. It
         // is packed as ".__" for each "..\" and "_" for each remaining backslash.
         Put(base, "Quillharbor/Config/..\\..\\..\\Windows\\evil.ini", "evil", nullptr);
         e["Quillharbor/Config/.__.__.__Windows_evil.ini"] = "evil";
         more.renamed["Quillharbor/Config/..\\..\\..\\Windows\\evil.ini"] =
             "Quillharbor/Config/.__.__.__Windows_evil.ini";
         // The newline becomes "_" in the member name. The reported path shows it as \x0a.
         PutRaw(base, "Quillharbor/Config/line\nbreak.ini", "newline");
         e["Quillharbor/Config/line_break.ini"] = "newline";
         more.renamed["Quillharbor/Config/line\\x0abreak.ini"] =
             "Quillharbor/Config/line_break.ini";
         // Not UTF-8: packed under a name that is, and named as it is.
         PutRaw(base, "Quillharbor/Config/caf\xe9.ini", "latin-1 name");
         e["Quillharbor/Config/caf_.ini"] = "latin-1 name";
         more.renamed["Quillharbor/Config/caf\\xe9.ini"] = "Quillharbor/Config/caf_.ini";
         // A name another file has once replaced: the file of that name keeps it.
         Put(base, "Quillharbor/Spool/a_b.dcm", "underscore", &e);
         PutRaw(base, "Quillharbor/Spool/a\tb.dcm", "tab");
         e["Quillharbor/Spool/a_b~2.dcm"] = "tab";
         more.renamed["Quillharbor/Spool/a\\x09b.dcm"] = "Quillharbor/Spool/a_b~2.dcm";
         // "..." is packed as "._.", so no member contains "..".
         Put(base, "Quillharbor/Spool/three...dots", "dots", nullptr);
         e["Quillharbor/Spool/three._.dots"] = "dots";
         more.renamed["Quillharbor/Spool/three...dots"] = "Quillharbor/Spool/three._.dots";
     }},
    {"HundredAndFiftyFilesAndALargeOne",
     [](const QString& base, Members& e, Expected&) {
         // 150 files named 000.dcm to 149.dcm. Each holds 2000 + i repeated letters, which is over
         // the deflate threshold.
         for (int i = 0; i < 150; ++i) {
             const QByteArray bytes = QByteArray("page ") + QByteArray::number(i) + ' ' +
                                      QByteArray(2000 + i, char('a' + i % 26));
             Put(base, "Quillharbor/Spool/" + QString::asprintf("%03d.dcm", i).toStdString(), bytes,
                 &e);
         }
         // Many buffers' worth, in bytes that do not compress to nothing.
         QByteArray large(3 * 1024 * 1024 + 17, '\0');
         // Each byte is the top byte of a 32-bit linear congruential state. The content is the
         // same on every run, yet does not compress away.
         quint32 state = 12345;
         for (char& c : large) {
             state = state * 1664525u + 1013904223u;
             c = char(state >> 24);
         }
         Put(base, "Quillharbor/Spool/large.dcm", large, &e);
     }},
    {"EmptyTree", [](const QString&, Members&, Expected&) {}},
};

void PrintTo(const ZipCase& c, std::ostream* os) {
    *os << c.name;
}

class DiagnosticZipTest : public ::testing::TestWithParam<ZipCase> {};

// The listing is taken, the extras are added and the tree is changed, in that order, before
// writing. This is what lets the vanished and swapped files be checked.
TEST_P(DiagnosticZipTest, PacksEveryRegularFileUnderItsFolderAndASafeName) {
    const ZipCase& c = GetParam();
    QTemporaryDir dir;
    const QString base = dir.filePath(QStringLiteral("appdata"));
    QDir().mkpath(base);
    Members expected;
    Expected more;
    c.build(base, expected, more);
    diagnosticzip::TListing listing = diagnosticzip::DiagnosticFiles(base);
    listing.files.insert(listing.files.end(), more.extra.begin(), more.extra.end());
    if (more.beforeWrite)
        more.beforeWrite(base);

    // An older file of that name is replaced.
    const QString zipPath = dir.filePath(QStringLiteral("debug.zip"));
    // An older non-zip file at the target path must be replaced by the archive.
    WriteFile(zipPath, "an older file, no zip");
    const diagnosticzip::TOutcome outcome =
        diagnosticzip::WriteDiagnosticZip(zipPath, base, listing);
    ASSERT_TRUE(outcome.written) << outcome.error.toStdString();

    // Left-out paths are absolute and must begin with base and a slash. std::min keeps substr from
    // throwing when a path is shorter than the prefix after a failed check.
    const std::string prefix = base.toStdString() + "/";
    std::map<std::string, std::string> skipped;
    for (const diagnosticzip::TSkipped& s : outcome.skipped) {
        std::string path = s.path.toStdString();
        EXPECT_EQ(path.rfind(prefix, 0), 0u) << path;
        skipped[path.substr(std::min(prefix.size(), path.size()))] = s.reason.toStdString();
    }
    // The counts must match, and each expected reason only has to appear as a substring of the
    // actual one.
    EXPECT_EQ(skipped.size(), more.skipped.size());
    for (const auto& [path, reason] : more.skipped) {
        const auto it = skipped.find(path);
        if (it == skipped.end())
            ADD_FAILURE() << "not named as left out: " << path;
        else
            EXPECT_NE(it->second.find(reason), std::string::npos) << path << ": " << it->second;
    }
    std::map<std::string, std::string> renamed;
    for (const diagnosticzip::TRenamed& r : outcome.renamed)
        renamed[r.path.toStdString().substr(std::min(prefix.size(), r.path.toStdString().size()))] =
            r.member.toStdString();
    EXPECT_EQ(renamed, more.renamed);

    // The outcome's member count, the archive's contents and the bytes of each member must all
    // agree with expected.
    EXPECT_EQ(outcome.members.size(), qsizetype(expected.size()));
    const Members got = ReadZip(zipPath);
    EXPECT_EQ(got.size(), expected.size());
    for (const auto& [name, bytes] : expected) {
        const auto it = got.find(name);
        if (it == got.end()) {
            ADD_FAILURE() << "missing member " << name;
        } else {
            EXPECT_EQ(it->second, bytes) << name;
        }
    }
    // Every member name, whatever the case, has no "..", no backslash and no control byte, is
    // valid UTF-8, and its bytes do not carry the secret's marker.
    for (const auto& [name, bytes] : got) {
        EXPECT_EQ(name.find(".."), std::string::npos) << name;
        EXPECT_EQ(name.find('\\'), std::string::npos) << name;
        EXPECT_FALSE(bytes.contains("secret-hash")) << name;
        // Invalid UTF-8 turns into U+FFFD in the round trip through QString, so its bytes come
        // back different.
        EXPECT_EQ(QString::fromUtf8(name).toUtf8().toStdString(), name) << "not UTF-8";
        for (char ch : name)
            EXPECT_FALSE(uchar(ch) < 0x20 || ch == 0x7f) << name;
    }
    // Nothing is left beside it.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("debug.zip")});
    // Qt cannot name a file whose name is not UTF-8 to remove it.
    std::error_code ignored;
    std::filesystem::remove_all(QFile::encodeName(dir.path()).toStdString(), ignored);
}

INSTANTIATE_TEST_SUITE_P(Trees, DiagnosticZipTest, ::testing::ValuesIn(kZipCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A null application-data folder must yield no files and no left-out entries.
TEST(DiagnosticZip, WithoutTheApplicationDataFolderNothingIsSearched) {
    diagnosticzip::TListing listing;
    diagnosticzip::RetrieveFileNames(QString(), QStringLiteral("Quillharbor/"), QStringLiteral("*"),
                                     listing);
    EXPECT_TRUE(listing.files.empty());
    EXPECT_TRUE(listing.skipped.empty());
}

// The target's folder does not exist. The outcome has to report failure with some text, and the
// folder must not be created.
TEST(DiagnosticZip, AZipThatCannotBeWrittenSaysWhyAndLeavesNothing) {
    QTemporaryDir dir;
    WriteFile(dir.filePath(QStringLiteral("appdata/Quillharbor/Config/a.ini")), "a");
    const QString base = dir.filePath(QStringLiteral("appdata"));
    const diagnosticzip::TOutcome outcome =
        diagnosticzip::WriteDiagnosticZip(dir.filePath(QStringLiteral("no such folder/debug.zip")),
                                          base, diagnosticzip::DiagnosticFiles(base));
    EXPECT_FALSE(outcome.written);
    EXPECT_FALSE(outcome.error.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("no such folder"))));
}

// "Continue" in the debug mode: the name the operator gives, the folder the
// program's files live in, and what is told when the zip cannot be written.
TEST_F(DebugModeTest, ContinueOffersTheZipOnlyInTheDebugMode) {
    // These files sit where TALLOWBROOK_COMMON_APPDATA points, so the window's zip must contain
    // exactly them.
    WriteFile(dir_.filePath("appdata/Quillharbor/Config/Tallowbrook.ini"), "config");
    WriteFile(dir_.filePath("appdata/Quillharbor/Spool/Tallowbrook.ini"), "spool");
    int asked = 0;
    QString answer = dir_.filePath("out/debug.zip");
    QDir().mkpath(dir_.filePath("out"));
    // The hook counts how often a name is asked for. It captures answer by reference, so each
    // later assignment changes what the next call returns.
    TSelectPatient::SetDiagnosticZipNameHook([&] {
        ++asked;
        return answer;
    });
    TSelectPatient& window = Start();

    // Outside the debug mode Continue asks for no name and writes nothing.
    window.OfferDiagnosticZip();
    EXPECT_EQ(asked, 0);
    EXPECT_FALSE(QFileInfo::exists(answer));

    // The mode is set directly instead of by a click, so no page files are listed.
    window.DebugMode = true;
    window.OfferDiagnosticZip();
    EXPECT_EQ(asked, 1);
    const Members got = ReadZip(answer);
    EXPECT_EQ(got, (Members{{"Quillharbor/Config/Tallowbrook.ini", "config"},
                            {"Quillharbor/Spool/Tallowbrook.ini", "spool"}}));
    EXPECT_TRUE(messages_.isEmpty()) << messages_.join('\n').toStdString();

    // An empty answer writes nothing and shows no message.
    answer.clear(); // cancelled
    window.OfferDiagnosticZip();
    EXPECT_TRUE(messages_.isEmpty());

    // A name in a missing folder produces exactly one message, and the busy cursor is gone even
    // after the failure.
    answer = dir_.filePath("missing/debug.zip");
    window.OfferDiagnosticZip();
    ASSERT_EQ(messages_.size(), 1);
    EXPECT_TRUE(messages_[0].contains(QStringLiteral("could not be written")));
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

} // namespace
