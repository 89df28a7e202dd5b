// File > "Open" as the operator sees it: Qt's own file dialog with the
// program's title and filters, and a preview beside the list of the file
// under the cursor: a picture's first frame, size and frame count, a video
// played; a file whose decode hangs leaves the dialog working.
#include "app/OpenImageDialog.h"
#include "tests/support/LayoutCheck.h"
#include "tests/support/PreviewFixtures.h"
#include "tests/support/QtTestSupport.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QFileSystemModel>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace std::chrono_literals;

const QStringList kFilters = {
    QStringLiteral("Common Graphic Files (*.tif;*.png;*.avi) (*.tif *.png *.avi *.emf)"),
    QStringLiteral("All Files (*.*) (*)")};

class OpenDialog : public ::testing::Test {
  protected:
    void SetUp() override { tbtest::Application("test_open_dialog"); }

    // A dialog on the fixture folder, its list filled.
    std::unique_ptr<TOpenImageDialog> Open() {
        auto dialog = std::make_unique<TOpenImageDialog>(nullptr, kFilters);
        dialog->SetVideoPreview(true);
        dialog->PreviewModel()->SetFrameInterval(1ms);
        dialog->setDirectory(files_.Folder());
        dialog->show();
        // The view the dialog shows: its list, or its detail view.
        EXPECT_TRUE(tbtest::WaitUntil([&] {
            for (const char* name : {"listView", "treeView"})
                if (auto* view = dialog->findChild<QAbstractItemView*>(QLatin1String(name));
                    view && view->isVisible())
                    list_ = view;
            return list_ != nullptr;
        }));
        return dialog;
    }

    // Puts the list's cursor on a file, as the arrow keys or a click do.
    void Point(TOpenImageDialog& dialog, const QString& path) {
        auto* model = qobject_cast<QFileSystemModel*>(list_->model());
        ASSERT_TRUE(model);
        QModelIndex index;
        ASSERT_TRUE(tbtest::WaitUntil([&] {
            index = model->index(path);
            return index.isValid() && model->rowCount(index.parent()) > 0;
        }));
        // The list may show the files through a proxy; go by the view's rows.
        const QModelIndex root = list_->rootIndex();
        QModelIndex row;
        ASSERT_TRUE(tbtest::WaitUntil([&] {
            for (int r = 0; r < list_->model()->rowCount(root); ++r) {
                const QModelIndex i = list_->model()->index(r, 0, root);
                if (i.data(QFileSystemModel::FilePathRole).toString() == path)
                    row = i;
            }
            return row.isValid();
        })) << path.toStdString();
        list_->setFocus();
        list_->selectionModel()->setCurrentIndex(row, QItemSelectionModel::ClearAndSelect);
        ASSERT_EQ(dialog.PreviewModel()->Preview().path, path);
    }

    static bool Finished(const TOpenImageDialog& dialog) {
        return dialog.PreviewModel()->Preview().finished;
    }

    tbtest::PreviewFiles files_;
    QAbstractItemView* list_ = nullptr; // the view of the files
};

TEST_F(OpenDialog, KeepsTheTitleFiltersAndChoiceOfOneExistingFile) {
    auto dialog = Open();
    EXPECT_EQ(dialog->windowTitle(), "Open");
    EXPECT_EQ(dialog->nameFilters(), kFilters);
    EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFile);
    EXPECT_TRUE(dialog->testOption(QFileDialog::DontUseNativeDialog));
    EXPECT_TRUE(dialog->testOption(QFileDialog::HideNameFilterDetails));
    // The preview sits right of the list, inside the dialog.
    QWidget* pane = dialog->findChild<QWidget*>(QStringLiteral("OpenPreview"));
    ASSERT_TRUE(pane);
    EXPECT_TRUE(pane->isVisible());
    EXPECT_GE(pane->mapTo(dialog.get(), QPoint()).x(),
              list_->mapTo(dialog.get(), QPoint(list_->width(), 0)).x());
    EXPECT_TRUE(dialog->rect().contains(QRect(pane->mapTo(dialog.get(), QPoint()), pane->size())));
}

TEST_F(OpenDialog, ShowsThePictureSizeAndFrameCountOfTheFileUnderTheCursor) {
    struct Case {
        const char* name;
        QString path;
        QString size;
        QString frames;
        QSize picture;
    };
    const Case cases[] = {
        {"picture", files_.Png("photo.png", {640, 320}), "640 x 320 pixels", "1 frame", {200, 100}},
        {"three-page TIFF",
         files_.Tiff("letter.tif", {{120, 160}, {120, 160}, {60, 60}}),
         "120 x 160 pixels",
         "3 frames",
         {120, 160}},
    };
    auto dialog = Open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Point(*dialog, c.path);
        ASSERT_TRUE(tbtest::WaitUntil([&] { return Finished(*dialog); }));
        EXPECT_EQ(dialog->PreviewSize()->text(), c.size);
        EXPECT_EQ(dialog->PreviewFrames()->text(), c.frames);
        EXPECT_EQ(dialog->PreviewPicture()->pixmap().size(), c.picture);
        EXPECT_NO_CLIPPED_TEXT(dialog.get());
        tbtest::GrabIfAsked(dialog.get(), QStringLiteral("open-%1").arg(&c - cases));
    }
}

TEST_F(OpenDialog, PlaysAVideoFrameByFrame) {
    const QString clip = files_.Video("clip.avi", {96, 64}, 10, {"-c:v", "mjpeg", "-q:v", "3"});
    auto dialog = Open();
    std::set<QString> counts;
    std::set<qint64> pictures;
    QObject::connect(dialog->PreviewModel(), &TOpenPreviewModel::Changed, [&] {
        counts.insert(dialog->PreviewFrames()->text());
        pictures.insert(dialog->PreviewPicture()->pixmap().cacheKey());
    });
    Point(*dialog, clip);
    ASSERT_TRUE(tbtest::WaitUntil([&] { return Finished(*dialog); }));
    EXPECT_EQ(dialog->PreviewFrames()->text(), "10 frames");
    EXPECT_EQ(dialog->PreviewSize()->text(), "96 x 64 pixels");
    for (int frame = 1; frame <= 10; ++frame)
        EXPECT_TRUE(counts.count(QStringLiteral("Frame %1").arg(frame))) << frame;
    EXPECT_GE(pictures.size(), 10u);
}

TEST_F(OpenDialog, AFileWhoseDecodeHangsLeavesTheDialogWorking) {
    tbtest::HangingLoader hanging;
    const QString hostile = files_.Write("hang.emf", "EMF");
    const QString garbage = files_.Write("broken.png", QByteArray(2000, '\x33'));
    const QString picture = files_.Png("scan.png", {50, 70});
    auto dialog = Open();
    dialog->PreviewModel()->SetLoader(hanging.Loader());

    Point(*dialog, hostile);
    ASSERT_TRUE(tbtest::WaitUntil([&] { return hanging.Entered() == 1; }));
    EXPECT_EQ(dialog->PreviewPicture()->text(), "Reading...");
    // The dialog takes typing while the decode hangs.
    QLineEdit* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_TRUE(name);
    name->setFocus();
    QKeyEvent key(QEvent::KeyPress, Qt::Key_X, Qt::NoModifier, QStringLiteral("x"));
    QApplication::sendEvent(name, &key);
    EXPECT_TRUE(name->text().endsWith(QLatin1Char('x')));

    // A broken file says so; the next good file is previewed.
    Point(*dialog, garbage);
    ASSERT_TRUE(tbtest::WaitUntil([&] { return Finished(*dialog); }));
    EXPECT_EQ(dialog->PreviewPicture()->text(), "No preview");
    EXPECT_EQ(dialog->PreviewFrames()->text(), "The file cannot be read.");
    Point(*dialog, picture);
    ASSERT_TRUE(tbtest::WaitUntil([&] { return Finished(*dialog); }));
    EXPECT_EQ(dialog->PreviewSize()->text(), "50 x 70 pixels");

    // The hung decode ends late: the preview stays on the file under the
    // cursor.
    hanging.Release();
    ASSERT_TRUE(tbtest::WaitUntil([&] { return hanging.Left() == 1; }));
    tbtest::DrainPosted();
    EXPECT_EQ(dialog->PreviewSize()->text(), "50 x 70 pixels");
    EXPECT_EQ(dialog->PreviewPicture()->pixmap().size(), QSize(50, 70));
}

// The dialog as File > "Open" runs it: modal, with its video preview
// switched on, giving the chosen file or nothing.
TEST_F(OpenDialog, RunGivesTheChosenFileWithTheVideoPreviewOn) {
    const QString picture = files_.Png("page.png", {20, 20});
    struct Case {
        const char* name;
        bool accept;
        QString expected;
    };
    const Case cases[] = {{"chosen", true, picture}, {"cancelled", false, QString()}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool videoOn = false;
        bool seen = false;
        QTimer::singleShot(0, [&] {
            auto* dialog = qobject_cast<TOpenImageDialog*>(QApplication::activeModalWidget());
            ASSERT_TRUE(dialog);
            seen = true;
            videoOn = dialog->PreviewModel()->VideoPreview();
            if (c.accept) {
                dialog->selectFile(picture);
                QMetaObject::invokeMethod(dialog, "accept");
            } else {
                dialog->reject();
            }
        });
        const QString chosen = RunOpenImageDialog(nullptr, kFilters);
        EXPECT_TRUE(seen);
        EXPECT_TRUE(videoOn);
        EXPECT_EQ(chosen, c.expected);
    }
}

} // namespace
