// CTest labels: scan
// "&Add page" and "&Rescan" on a system without any scanner: SANE configured
// with no backend at all, before anything in the process starts it.
#include "app/DicomOptionsForm.h"
#include "app/JobRecord.h"
#include "app/PageControl.h"
#include "app/ScanPage.h"
#include "app/SelectPatientForm.h"
#include "app/SettingsKeys.h"
#include "dicom/SupportFunctionsHeader.h"
#include "tests/support/Peers.h"
#include "tests/support/QtTestSupport.h"
#include "tests/support/WindowFixtures.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>

#include <cstdlib>
#include <fstream>

namespace {

// Being at namespace scope, this object is built during static initialization, before the test
// body creates the application or touches the scan page.
const tbtest::NoScannerConfig gConfig;

TEST(ScanningWithoutScanners, SaysNoScannersAvailableAndChangesNothing) {
    tbtest::Application("test_scanning_no_scanner");
    tbtest::TempDir settings;
    SetSettingsApplicationFolder(QString::fromStdString(settings.Path()));
    std::vector<QString> messages;
    // The hook collects every message instead of showing a box, so the test can count them and
    // read their text without blocking.
    TSelectPatient::SetMessageHook([&](const QString& text) { messages.push_back(text); });
    TDicomOptions::SetMessageHook([](const QString&) {});
    {
        TSelectPatient w;
        w.show();
        QCoreApplication::processEvents();
        // Start-up may already report things; only the messages raised by the clicks below should
        // count.
        messages.clear();
        // The job has a prepared header and exactly one page, so the count check after each click
        // can show that a failed scan added or removed nothing.
        auto job = std::make_unique<TJobRecord>();
        job->DataSetHeader = PrepareHeader(TSendParameters{});
        ASSERT_TRUE(job->DataSetHeader);
        QImage page(10, 10, QImage::Format_RGB888);
        page.fill(Qt::red);
        job->Pages.Append(page);
        w.Job = std::move(job);
        // The scan tab may be hidden until a job exists; it is made visible so it can become the
        // active page.
        w.PageControl1->SetTabVisible(3, true);
        w.PageControl1->SetActivePage(w.Scan);

        // Both buttons go through the same checks; SCOPED_TRACE names the button in any failure.
        for (QPushButton* button : {w.Scan->AddPageBtn, w.Scan->SScan}) {
            SCOPED_TRACE(button->objectName().toStdString());
            messages.clear();
            button->click();
            // After the click: no scan is running, exactly one message was raised with the
            // expected text, the page count is still 1, the status line is empty, and the patient
            // control is still enabled.
            EXPECT_FALSE(w.Scanning());
            ASSERT_EQ(messages.size(), 1u);
            EXPECT_EQ(messages[0], "No scanners available");
            EXPECT_EQ(w.Job->Pages.Count(), 1);
            EXPECT_TRUE(w.StatusText->text().isEmpty());
            EXPECT_TRUE(w.Scan->Snpatient->isEnabled());
        }
        // The window holds a job with a page, so closing it may ask about discarding it; the hook
        // answers Yes so the close cannot wait for a dialog.
        TSelectPatient::SetDiscardQuestionHook([](const QString&) { return QMessageBox::Yes; });
        w.close();
        TSelectPatient::SetDiscardQuestionHook({});
    }
    // The hooks are static, so they are cleared here to stop later code from calling lambdas that
    // captured this test's locals.
    TSelectPatient::SetMessageHook({});
    TDicomOptions::SetMessageHook({});
    SetSettingsApplicationFolder({});
}

} // namespace
