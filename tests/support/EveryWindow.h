#pragma once
// Every window of the program as it opens, for the tests that look at each
// of them the same way (their room on a small screen, their mnemonics). The
// main window needs the fixtures of its own tests: a settings folder, the
// message hooks, and a scanner configuration without devices.
#include "app/AboutDialog.h"
#include "app/CloseForm.h"
#include "app/DicomOptionsForm.h"
#include "app/OpenImageDialog.h"
#include "app/SelectPatientForm.h"
#include "app/SettingsKeys.h"
#include "dicom/SendPageErrorForm.h"
#include "platform/ScannerOptionsDialog.h"
#include "platform/ScannerSourceDialog.h"
#include "tests/support/Peers.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>

#include <functional>
#include <memory>
#include <vector>

namespace tbtest {

// A scanner whose options are only read.
class ListedOptions : public platform::ScannerOptionAccess {
  public:
    std::vector<platform::ScannerOption> ReadOptions() override { return options; }
    platform::OptionWriteResult WriteOption(const QByteArray&, const QVariant&) override {
        return {};
    }
    std::vector<platform::ScannerOption> options;
};

// What the windows need while a test makes them: a settings folder of the
// test's own, and messages that go nowhere instead of a modal box. Undone
// when it goes.
class WindowSurroundings {
  public:
    WindowSurroundings() {
        SetSettingsApplicationFolder(QString::fromStdString(dir_.Path()));
        TSelectPatient::SetMessageHook([](const QString&) {});
        TDicomOptions::SetMessageHook([](const QString&) {});
    }
    ~WindowSurroundings() {
        TSelectPatient::SetMessageHook({});
        TDicomOptions::SetMessageHook({});
        SetSettingsApplicationFolder({});
    }
    WindowSurroundings(const WindowSurroundings&) = delete;
    WindowSurroundings& operator=(const WindowSurroundings&) = delete;

  private:
    TempDir dir_;
};

struct WindowCase {
    const char* name;
    std::function<std::unique_ptr<QWidget>(QWidget* owner)> make;
};

// The windows, each made by its case with the owner it opens over. Scanners
// and options come by the dozen, so that their lists scroll; the send-error
// dialog carries a long error.
class EveryWindow {
  public:
    EveryWindow() {
        for (int i = 0; i < 40; ++i) {
            sources_.push_back({QStringLiteral("test:%1").arg(i), QStringLiteral("Noname"),
                                QStringLiteral("frontend-tester"),
                                QStringLiteral("virtual device")});
            device_.options.push_back({.name = "option-" + QByteArray::number(i),
                                       .title = QStringLiteral("Option %1").arg(i),
                                       .type = platform::ScannerOption::Type::Int,
                                       .value = i});
        }
        cases = {
            {"main window", [](QWidget*) { return std::make_unique<TSelectPatient>(); }},
            {"settings dialog",
             [](QWidget*) {
                 auto d = std::make_unique<TDicomOptions>(nullptr);
                 d->InitializeForm();
                 return d;
             }},
            {"about box", [](QWidget* owner) { return std::make_unique<TAboutBox>(owner); }},
            {"progress dialog",
             [](QWidget*) {
                 auto d = std::make_unique<TEmptyQueueForm>();
                 d->ProgressBar1->setRange(0, 12);
                 d->ProgressBar1->setValue(5);
                 return d;
             }},
            {"send-error dialog",
             [](QWidget*) {
                 auto d = std::make_unique<TSendPageError>();
                 d->ErrorMemo->appendPlainText(QStringLiteral("Host: pacs.example"));
                 d->ErrorLabel->setText(
                     QStringLiteral("The document might not have been stored or only partially! ")
                         .repeated(12));
                 return d;
             }},
            {"open dialog",
             [](QWidget* owner) {
                 return std::make_unique<TOpenImageDialog>(owner, QStringList{});
             }},
            {"scanner choice",
             [this](QWidget* owner) {
                 return std::make_unique<platform::ScannerSourceDialog>(owner, sources_,
                                                                        QStringLiteral("test:3"));
             }},
            {"scanner options",
             [this](QWidget* owner) {
                 return std::make_unique<platform::ScannerOptionsDialog>(owner, device_);
             }},
        };
    }
    EveryWindow(const EveryWindow&) = delete;
    EveryWindow& operator=(const EveryWindow&) = delete;

    std::vector<WindowCase> cases;

  private:
    std::vector<platform::ScannerSource> sources_;
    ListedOptions device_;
};

} // namespace tbtest
