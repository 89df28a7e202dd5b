// CTest labels: e2e
// The whole program against the same private archive the run command starts
// (Orthanc with its worklist plug-in, set up by tools/local-archive on free
// loopback ports): a worklist search, a patient picked, "Continue", three
// pages scanned from SANE's "test" scanner, one flipped, "&Store", and then
// what the archive itself holds, read back through its web interface.
#include "app/DicomOptionsForm.h"
#include "app/JobRecord.h"
#include "app/PageControl.h"
#include "app/RadioGroup.h"
#include "app/ScanPage.h"
#include "app/SearchPage.h"
#include "app/SelectPatientForm.h"
#include "app/SettingsKeys.h"
#include "dicom/SendPageErrorForm.h"
#include "platform/IsolatedScannerSession.h"
#include "query/OrvanePatientSelectorListView.h"
#include "tests/support/EndToEnd.h"
#include "tests/support/LayoutCheck.h"
#include "tests/support/Peers.h"
#include "tests/support/QtTestSupport.h"
#include "tests/support/WindowFixtures.h"
#include "tests/test_settings_support.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using platform::IsolatedScannerSession;
using platform::ScannerOptionAccess;
using namespace tbtest::e2e;

TEST_F(EndToEnd, AWorklistPatientsScannedPagesArriveInTheArchiveUnderTheirStudy) {
    Archive archive;
    ASSERT_TRUE(archive.Start()) << archive.Log();
    tbtest::WriteBytes(settings_.File("Tallowbrook.ini"), Settings(archive.Port()));

    auto session = std::make_unique<IsolatedScannerSession>();
    IsolatedScannerSession* scanner = session.get();
    window_ = std::make_unique<TSelectPatient>(std::move(session));
    TSelectPatient& w = *window_;
    w.show();
    QCoreApplication::processEvents();

    // Scanning: the flatbed of the test scanner at 150 dpi in colour, its
    // coloured pattern, so that a flip shows in the pixels.
    TDicomOptions& d = *w.DicomOptionsForm();
    d.OSourceName->setText(QStringLiteral("test:0"));
    d.DocumentType->SetItemIndex(0);
    d.DocumentColor->SetItemIndex(2);
    d.cbFeederEnabled->setChecked(false);
    d.RGSettingsSource->SetItemIndex(0);
    scanner->SetDriverDialog([](QWidget*, ScannerOptionAccess& o) {
        EXPECT_TRUE(o.WriteOption("test-picture", QStringLiteral("Color pattern")).ok);
        return true;
    });

    // The worklist search for the demo patient with a non-ASCII name.
    TSearchPage& search = *w.TabSheet1;
    TOrvanePatientSelectorListView& list = *w.OrvanePatientSelectorListView1();
    search.SEPName->setFocus();
    Type(search.SEPName, QStringLiteral("M\u00fcll"));
    PressReturn(search.SEPName);
    ASSERT_TRUE(tbtest::WaitUntil(
        [&] { return QApplication::overrideCursor() == nullptr && !list.Model()->IsQuerying(); },
        30000));
    ASSERT_EQ(list.Model()->DisplayedCount(), 1) << Messages() << archive.Log();
    const TPatientData patient = list.Model()->RowAt(0)->fPatientData;
    EXPECT_EQ(patient.ID_0010_0020, "DEMO-2");
    EXPECT_EQ(patient.UTF8DisplayName.left(6), QStringLiteral("M\u00fcller"));
    ASSERT_FALSE(patient.MWL_StudyInstanceUID_0020_000D.empty());

    ClickRow(&list, 0);
    QCoreApplication::processEvents();
    ASSERT_EQ(list.SelectedItem(), 0);
    EXPECT_EQ(search.SEPid->text(), "DEMO-2");
    // The worklist gives no study ID; the operator types one.
    search.SLEStudyID->setFocus();
    Type(search.SLEStudyID, QStringLiteral("S1"));
    ASSERT_TRUE(search.Save->isEnabled()) << "\"Continue\"";
    EXPECT_TRUE(tbtest::NoClippedText(&w, tbtest::Pages::ShownOnly));
    tbtest::GrabIfAsked(&w, QStringLiteral("main-window-search"));
    search.Save->click();
    QCoreApplication::processEvents();
    ASSERT_NE(w.Job, nullptr) << Messages();
    ASSERT_EQ(w.PageControl1->ActivePage(), w.Scan) << Messages();

    // Three pages, one at a time from the flatbed.
    TScanPage& scan = *w.Scan;
    for (int i = 0; i < 3; ++i) {
        scan.AddPageBtn->click();
        ASSERT_TRUE(tbtest::WaitUntil([&] { return !w.Scanning(); }, 60000));
    }
    ASSERT_EQ(w.Job->Pages.Count(), 3) << Messages();
    ASSERT_TRUE(messages_.empty()) << Messages();

    // The second page flipped left to right.
    const QImage before = w.Job->Pages.PageAt(1)->image;
    emit scan.SThumbnailview->PagePressed(w.Job->Pages.IdAt(1));
    scan.TFliph->click();
    const QImage flipped = w.Job->Pages.PageAt(1)->image;
    ASSERT_NE(flipped, before) << "the test pattern shows a flip";
    EXPECT_EQ(flipped, before.mirrored(true, false));
    EXPECT_TRUE(tbtest::NoClippedText(&w, tbtest::Pages::ShownOnly));
    tbtest::GrabIfAsked(&w, QStringLiteral("main-window-scan"));
    std::vector<QImage> expected;
    for (int i = 0; i < 3; ++i)
        expected.push_back(w.Job->Pages.PageAt(i)->image.convertToFormat(QImage::Format_RGB888));

    ASSERT_TRUE(scan.Snpatient->isEnabled()) << "\"&Store\"";
    scan.Snpatient->click();
    ASSERT_TRUE(tbtest::WaitUntil([&] { return !w.StoreJobRunning(); }, 60000));
    EXPECT_EQ(w.Job, nullptr) << Messages();

    // What the archive holds for the patient, once the queue has sent it all.
    const std::string query =
        R"({"Level":"Instance","Query":{"PatientID":")" + patient.ID_0010_0020 + R"("}})";
    QJsonArray ids;
    ASSERT_TRUE(tbtest::WaitUntil(
        [&] {
            ids = QJsonDocument::fromJson(
                      QByteArray::fromStdString(archive.Rest("/tools/find", query)))
                      .array();
            return ids.size() >= 3;
        },
        30000))
        << ids.size() << " instances\n"
        << Messages() << archive.Log();
    ASSERT_EQ(ids.size(), 3);

    std::vector<StoredPage> stored;
    for (const QJsonValue& id : ids) {
        const std::string path = work_.File(id.toString().toStdString() + ".dcm");
        archive.Rest("/instances/" + id.toString().toStdString() + "/file", "", path);
        stored.push_back(ReadStored(path));
    }
    std::sort(stored.begin(), stored.end(),
              [](const StoredPage& a, const StoredPage& b) { return a.instance < b.instance; });
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const StoredPage& page = stored[size_t(i)];
        EXPECT_EQ(page.instance, i + 1);
        EXPECT_EQ(page.sopClass, "1.2.840.10008.5.1.4.1.1.7");
        EXPECT_EQ(page.patientId, "DEMO-2");
        EXPECT_EQ(page.studyUid, patient.MWL_StudyInstanceUID_0020_000D);
        // The name keeps the worklist's ISO 8859-1 bytes.
        EXPECT_EQ(page.charset, "ISO_IR 100");
        EXPECT_EQ(page.patientName, "M\xfcller^J\xfcrgen");
        ASSERT_EQ(page.image.size(), expected[size_t(i)].size());
        EXPECT_EQ(page.image, expected[size_t(i)]);
    }
    // The study the worklist scheduled, byte for byte as its file has it.
    DcmFileFormat entry;
    ASSERT_TRUE(entry.loadFile((archive.Data() + "/worklists/demo-2.wl").c_str()).good());
    EXPECT_EQ(stored[0].studyUid, Tag(*entry.getDataset(), DCM_StudyInstanceUID));
    EXPECT_TRUE(messages_.empty()) << Messages();
}

} // namespace
