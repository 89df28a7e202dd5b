// The "Scanner" page of the settings dialog against SANE's "test" backend:
// the source choice and the abilities that govern the duplex and auto-feed
// switches.
#include "app/DicomOptionsForm.h"
#include "app/RadioGroup.h"
#include "app/SettingsKeys.h"
#include "platform/IsolatedScannerSession.h"
#include "tests/support/Peers.h"
#include "tests/support/QtTestSupport.h"
#include "tests/support/WindowFixtures.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>

namespace {

const tbtest::SaneTestDevices gDevices(2);

void SetSource(platform::IsolatedScannerSession& session, const char* source) {
    ASSERT_TRUE(session.Options().WriteOption("source", QString::fromLatin1(source)).ok);
}

} // namespace

TEST(DicomOptionsScanner, SourceChoiceAndAbilitiesGovernTheSwitches) {
    tbtest::Application("test_dicom_options_scanner");
    tbtest::TempDir settings;
    SetSettingsApplicationFolder(QString::fromStdString(settings.Path()));

    platform::IsolatedScannerSession session;
    QStringList offered;
    QString choice;
    // The sources are listed on the click, with the window held meanwhile.
    Qt::CursorShape cursorWhileChoosing = Qt::ArrowCursor;
    session.SetSourceDialog(
        [&](QWidget* parent, const std::vector<platform::ScannerSource>& sources, const QString&) {
            cursorWhileChoosing = parent->cursor().shape();
            offered.clear();
            for (const auto& s : sources)
                offered << s.name;
            return choice;
        });
    TDicomOptions d(&session);
    d.InitializeForm();
    d.show();
    ASSERT_EQ(d.OSourceName->text(), QStringLiteral("OS Source"));

    // The operator cancels: nothing changes.
    d.cbAutoFeed->setEnabled(true);
    d.SelectSourceButton->click();
    EXPECT_EQ(offered, (QStringList{"test:0", "test:1"}));
    EXPECT_EQ(cursorWhileChoosing, Qt::WaitCursor);
    EXPECT_EQ(d.cursor().shape(), Qt::ArrowCursor);
    EXPECT_EQ(d.OSourceName->text(), QStringLiteral("OS Source"));
    EXPECT_TRUE(d.cbAutoFeed->isEnabled());

    // A source whose feeder is on: auto-feed may be used, duplex may not (the
    // test backend has no duplex unit).
    ASSERT_TRUE(session.SelectSourceByName(QStringLiteral("test:1")));
    SetSource(session, "Automatic Document Feeder");
    choice = QStringLiteral("test:1");
    d.SelectSourceButton->click();
    EXPECT_EQ(d.OSourceName->text(), QStringLiteral("test:1"));
    EXPECT_TRUE(d.cbAutoFeed->isEnabled());
    EXPECT_FALSE(d.cbDuplex->isEnabled());
    EXPECT_TRUE(d.cbAutoDeskew->isEnabled());
    EXPECT_EQ(d.cursor().shape(), Qt::ArrowCursor);

    // "Native driver" greys out all seven switches but keeps their states.
    d.cbDuplex->setChecked(true);
    d.RGSettingsSource->SetItemIndex(0);
    for (QCheckBox* box : {d.cbAutoDeskew, d.cbAutoBorderDetection, d.cbAutoBright, d.cbAutoRotate,
                           d.cbFeederEnabled, d.cbAutoFeed, d.cbDuplex})
        EXPECT_FALSE(box->isEnabled()) << box->text().toStdString();
    EXPECT_TRUE(d.cbDuplex->isChecked());

    // Back to our own settings: the abilities read last apply again.
    d.RGSettingsSource->SetItemIndex(1);
    EXPECT_TRUE(d.cbAutoFeed->isEnabled());
    EXPECT_FALSE(d.cbDuplex->isEnabled());
    EXPECT_TRUE(d.cbFeederEnabled->isEnabled());

    // The flatbed chosen on the device: the next selection reads it.
    SetSource(session, "Flatbed");
    d.SelectSourceButton->click();
    EXPECT_FALSE(d.cbAutoFeed->isEnabled());
    EXPECT_TRUE(d.cbFeederEnabled->isEnabled());

    // The chosen source is kept with the settings.
    QStringList messages;
    TDicomOptions::SetMessageHook([&](const QString& text) { messages << text; });
    d.LEDescription->setText(QStringLiteral("renamed"));
    d.DOBSave->click();
    TDicomOptions::SetMessageHook({});
    EXPECT_TRUE(messages.isEmpty());
    d.OSourceName->setText(QString());
    d.InitializeForm();
    EXPECT_EQ(d.OSourceName->text(), QStringLiteral("test:1"));
    SetSettingsApplicationFolder(QString());
}
