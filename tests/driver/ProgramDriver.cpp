// Drives the real program from inside its own process, as an operator
// would, for the tests that run it as a child: loaded with LD_PRELOAD, it
// finds the main window through Qt alone (object names, standard widgets),
// presses its buttons and answers its message boxes, and writes what the
// boxes said to a report file. The program itself is the build's, unchanged.
//
// TB_DRIVER_STEPS: steps separated by ';', each done once the one before
// has finished:
//   job=<name>|<ID>|<study ID>  the Add Patient page's fields, "Continue"
//   open=<file>                 File > "Open" of that file, until loaded
//   store                       "&Store", until the pages are queued
//   ready=<file>                makes that file (the test goes on)
//   wait=<file>                 waits until the test has made that file
//   close                       closes the main window
// TB_DRIVER_WAIT: "yes" or "no", the answer to the shut-down question.
// TB_DRIVER_LOSS: answers to the question after pages could not be kept,
//   in turn, separated by ',': "stay" or "end".
// TB_DRIVER_REPORT: the report file; one line per box, "<kind>: <text>",
//   the text's line breaks written as "\n".
// TALLOWBROOK_GRAB_DIR, as in the tests: each box and the shut-down's
// progress dialog are saved there as pictures, as they were shown.
#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

namespace {

QWidget* MainWindow() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == QStringLiteral("SelectPatient"))
            return w;
    return nullptr;
}

template <typename T> T* Find(const char* name) {
    QWidget* window = MainWindow();
    return window ? window->findChild<T*>(QString::fromLatin1(name)) : nullptr;
}

void Report(const QString& kind, QString text) {
    QFile file(qEnvironmentVariable("TB_DRIVER_REPORT"));
    if (!file.open(QIODevice::Append | QIODevice::Text))
        return;
    text.replace(QLatin1Char('\n'), QStringLiteral("\\n"));
    file.write((kind + QStringLiteral(": ") + text + QLatin1Char('\n')).toUtf8());
}

// A picture of the window, when pictures are asked for.
void Grab(QWidget* window, const QString& kind) {
    static int count = 0;
    const QString dir = qEnvironmentVariable("TALLOWBROOK_GRAB_DIR");
    if (dir.isEmpty())
        return;
    window->grab().save(QStringLiteral("%1/program-%2-%3-%4.png")
                            .arg(dir)
                            .arg(QCoreApplication::applicationPid())
                            .arg(++count)
                            .arg(kind));
}

QAbstractButton* ButtonStarting(QMessageBox* box, const QString& start) {
    for (QAbstractButton* b : box->buttons())
        if (b->text().startsWith(start))
            return b;
    return nullptr;
}

class Driver : public QObject {
  public:
    Driver() {
        steps_ =
            qEnvironmentVariable("TB_DRIVER_STEPS").split(QLatin1Char(';'), Qt::SkipEmptyParts);
        losses_ =
            qEnvironmentVariable("TB_DRIVER_LOSS").split(QLatin1Char(','), Qt::SkipEmptyParts);
        // Two timers: a step may wait inside a box's own event loop, where
        // only the other one runs.
        connect(&stepTimer_, &QTimer::timeout, this, [this] { Step(); });
        connect(&answerTimer_, &QTimer::timeout, this, [this] { Answer(); });
        stepTimer_.start(50);
        answerTimer_.start(20);
    }

  private:
    // The boxes an operator would answer.
    void Answer() {
        if (QWidget* progress = MainWindowSibling("EmptyQueueForm");
            progress && !progressGrabbed_) {
            progressGrabbed_ = true;
            Grab(progress, QStringLiteral("progress"));
        }
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible())
            return;
        if (auto* dialog = qobject_cast<QFileDialog*>(modal)) {
            dialog->selectFile(openPath_);
            // selectFile leaves the name alone while its field has the focus.
            if (auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
                name->setText(openPath_);
            // Its own accept, a slot: it takes the file as if typed.
            QMetaObject::invokeMethod(dialog, "accept", Qt::DirectConnection);
            return;
        }
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            const QString text = box->text();
            Grab(box, QStringLiteral("box"));
            if (text.startsWith(QStringLiteral("Some images are not archived yet"))) {
                Report(QStringLiteral("question"),
                       text + QLatin1Char('\n') + box->informativeText());
                const bool wait = qEnvironmentVariable("TB_DRIVER_WAIT") == QStringLiteral("yes");
                box->button(wait ? QMessageBox::Yes : QMessageBox::No)->click();
                return;
            }
            if (text.contains(QStringLiteral("could be neither sent nor kept"))) {
                Report(QStringLiteral("loss"), text);
                const QString answer =
                    losses_.isEmpty() ? QStringLiteral("stay") : losses_.takeFirst();
                QAbstractButton* button = ButtonStarting(
                    box, answer == QStringLiteral("end") ? QStringLiteral("End and lose")
                                                         : QStringLiteral("Keep the program open"));
                if (button)
                    button->click();
                return;
            }
            Report(QStringLiteral("message"), text);
            box->accept();
            return;
        }
        // The send-error dialog and any other: what it says, then "Close".
        QStringList texts;
        for (QWidget* child : modal->findChildren<QWidget*>()) {
            if (child->metaObject()->className() == QByteArray("QPlainTextEdit"))
                texts << child->property("plainText").toString();
        }
        Grab(modal, QStringLiteral("dialog"));
        Report(modal->windowTitle(), texts.join(QLatin1Char('\n')));
        if (auto* dialog = qobject_cast<QDialog*>(modal))
            dialog->reject();
    }

    // True once the step has finished.
    bool Do(const QString& step) {
        const QString name = step.section(QLatin1Char('='), 0, 0);
        const QString value = step.section(QLatin1Char('='), 1);
        if (name == QStringLiteral("job")) {
            auto* patient = Find<QLineEdit>("AEPatientName");
            auto* id = Find<QLineEdit>("AEPatientId");
            auto* study = Find<QLineEdit>("ALEStudyId");
            auto* go = Find<QPushButton>("Button7");
            if (!patient || !id || !study || !go)
                return false;
            patient->setText(value.section(QLatin1Char('|'), 0, 0));
            id->setText(value.section(QLatin1Char('|'), 1, 1));
            study->setText(value.section(QLatin1Char('|'), 2, 2));
            go->click();
            return true;
        }
        if (name == QStringLiteral("open")) {
            auto* open = Find<QAction>("Open1");
            if (!open || !open->isEnabled())
                return false;
            openPath_ = value;
            open->trigger(); // returns once the load has started
            waitIdle_ = true;
            return true;
        }
        if (name == QStringLiteral("store")) {
            auto* store = Find<QPushButton>("Snpatient");
            if (!store || !store->isEnabled())
                return false;
            store->click();
            waitIdle_ = true;
            return true;
        }
        if (name == QStringLiteral("ready")) {
            QFile file(value);
            return file.open(QIODevice::WriteOnly);
        }
        if (name == QStringLiteral("wait"))
            return QFile::exists(value);
        if (name == QStringLiteral("close")) {
            QWidget* window = MainWindow();
            if (!window)
                return false;
            // Returns once the close has been settled, the window gone or not.
            const bool closed = window->close();
            Report(QStringLiteral("closed"), closed ? QStringLiteral("yes") : QStringLiteral("no"));
            return true;
        }
        Report(QStringLiteral("driver"), QStringLiteral("unknown step ") + step);
        return true;
    }

    void Step() {
        // A box or dialog waiting for its answer comes first.
        if (busy_ || QApplication::activeModalWidget())
            return;
        // A load or a store under way shows the busy cursor until its end.
        if (waitIdle_) {
            if (QApplication::overrideCursor() != nullptr)
                return;
            waitIdle_ = false;
        }
        if (steps_.isEmpty() || !MainWindow() || !MainWindow()->isVisible())
            return;
        busy_ = true;
        if (Do(steps_.front()))
            Report(QStringLiteral("done"), steps_.takeFirst());
        busy_ = false;
    }

    static QWidget* MainWindowSibling(const char* name) {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == QLatin1String(name) && w->isVisible())
                return w;
        return nullptr;
    }

    QStringList steps_;
    QStringList losses_;
    bool progressGrabbed_ = false;
    QString openPath_;
    bool waitIdle_ = false;
    bool busy_ = false;
    QTimer stepTimer_;
    QTimer answerTimer_;
};

void StartDriver() {
    // Made once the application exists; it lives as long as the program.
    QTimer::singleShot(0, qApp, [] { new Driver; });
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(StartDriver)
