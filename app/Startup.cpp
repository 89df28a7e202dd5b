#include "app/Startup.h"

#include "app/CloseForm.h"
#include "app/OpenPreviewModel.h"
#include "app/SelectPatientForm.h"
#include "dicom/DicomTypes.h"
#include "dicom/dcmtk.h"
#include "dicom/dcmtkAssociation.h"
#include "platform/EndSignals.h"
#include "platform/Log.h"
#include "platform/SettingsFile.h"

#include <QApplication>
#include <QMessageBox>
#include <QSessionManager>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <exception>
#include <malloc.h>
#include <memory>

namespace {

// Marks the process's start and, from its destructor, its end: the end is
// logged however the program leaves the protected steps.
class ProcessMark {
  public:
    ProcessMark() { LOG_MESSAGE("Enter process {}", "Tallowbrook"); }
    ~ProcessMark() { LOG_MESSAGE("Leave process {}", "Tallowbrook"); }
    ProcessMark(const ProcessMark&) = delete;
    ProcessMark& operator=(const ProcessMark&) = delete;
};

int RunApplication(int argc, char** argv, const std::string& dictionaryProblem) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(ProgramName);

    // A logout, a system shut-down or a closed terminal ends the program the
    // way "No" at closing does: nothing queued or scanned is lost. Made
    // first and ended last, so that a second signal never cuts that short.
    TEndSignalWatcher endSignals;
    std::unique_ptr<TSelectPatient> mainWindow;
    const auto requestEnd = [&mainWindow](const QString& cause) {
        if (mainWindow)
            mainWindow->RequestEnd(cause);
        else
            QCoreApplication::exit(0);
    };
    QObject::connect(
        &endSignals, &TEndSignalWatcher::Received, &app,
        [requestEnd](int signalNumber) { requestEnd(TEndSignalWatcher::Name(signalNumber)); });
    QObject::connect(
        &app, &QGuiApplication::commitDataRequest, &app,
        [requestEnd](QSessionManager&) { requestEnd(QStringLiteral("the desktop session ends")); },
        Qt::DirectConnection);

    if (!dictionaryProblem.empty()) {
        // Every tag would read as unknown without the dictionary: no page
        // could be built and no query answered, so the program stops here.
        QMessageBox::critical(nullptr, ProgramName,
                              QStringLiteral("%1 cannot start: %2")
                                  .arg(ProgramName, QString::fromStdString(dictionaryProblem)));
        return 1;
    }

    // A value the settings file leaves out is named to the operator, once
    // the window it belongs to is up.
    platform::SetSettingsWarningHandler([&mainWindow](const QString& text) {
        QTimer::singleShot(0, qApp, [text, &mainWindow] {
            if (mainWindow && mainWindow->EndRequested()) {
                LOG_ERROR("{}", text.toStdString());
                return;
            }
            QMessageBox::warning(QApplication::activeWindow(), ProgramName, text);
        });
    });
    mainWindow = std::make_unique<TSelectPatient>();
    // Made at start-up and never shown: the shut-down makes its own.
    auto unusedProgress = std::make_unique<TEmptyQueueForm>();
    mainWindow->show();
    mainWindow->raise();
    mainWindow->activateWindow();
    int code = app.exec();
    if (mainWindow->EndRequested())
        code = mainWindow->EndNow();
    unusedProgress.reset();
    mainWindow.reset();
    // A preview's decoder may still be at work on a hostile file: it is
    // killed, and its thread ends before the application object goes.
    if (!TOpenPreviewModel::EndAllDecodes(std::chrono::seconds(2)))
        LOG_ERROR("preview decodes still running at the end");
    platform::SetSettingsWarningHandler(nullptr);
    return code;
}

} // namespace

void ConfigureProcessMemory() {
    // glibc raises its threshold for mapping a block of its own each time a
    // large mapped block is freed. After one job of large pages, every later
    // frame and thumbnail then comes from the shared heap, where a load of
    // ten thousand frames from a long video runs half again as slowly and
    // the memory of a finished job is not given back. A fixed threshold (the
    // library's own starting value) keeps each large block mapped alone.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

int RunTallowbrook(int argc, char** argv) {
    tb::log::Main(); // the logging object comes first of all
    ProcessMark mark;
    try {
        // Before any thread exists: the signal disposition, the allocator's
        // settings and the toolkit's global time-outs are process-wide.
        ConfigureProcessMemory();
        ConfigureNetworkTimeouts();
        // Under a file size limit (ulimit -f) a write past it would end the
        // program with SIGXFSZ, in the middle of saving its settings; ignored,
        // the write fails with EFBIG, and the save keeps the earlier file
        // and says so.
        std::signal(SIGXFSZ, SIG_IGN);
        const std::string dictionaryProblem = CheckDataDictionary();
        if (!dictionaryProblem.empty()) {
            LOG_ERROR("{}", dictionaryProblem);
            std::fprintf(stderr, "Tallowbrook cannot start: %s\n", dictionaryProblem.c_str());
        }
        return RunApplication(argc, argv, dictionaryProblem);
    } catch (const std::exception& e) {
        LOG_ERROR("Tallowbrook ended by an error: {}", e.what());
        std::fprintf(stderr, "Tallowbrook ended by an error: %s\n", e.what());
        return 1;
    }
}
