// The patient selector as the main window uses it: rows and their texts,
// error lines, sorting, the order of its events, the study list with the
// per-row cache, and its behaviour with queries still running.
#include "app/JobPreparation.h"
#include "dicom/DicomCharacterSets.h"
#include "dicom/VisibleText.h"
#include "dicom/dcmtkAssociation.h"
#include "query/OrvanePatientSelectorListView.h"
#include "query/QueryIdentifiers.h"
#include "query/StudyLookup.h"
#include "tests/support/Peers.h"
#include "tests/support/QtTestSupport.h"

#include <gtest/gtest.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFontDatabase>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QTimer>
#include <QTreeWidget>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using tbtest::Pump;

// Builds a patient-level node whose raw name and display text are set separately, so a test can
// make the two differ. Birth date and sex default to empty, and the rows show an empty field as
// the missing-field text.
TPatientNodeData Patient(const std::string& name, const QString& display, const std::string& id,
                         const std::string& birthDate = "", const std::string& sex = "") {
    TPatientNodeData node;
    node.Level = LEVEL_PATIENT;
    node.Patient.Name_0010_0010 = name;
    node.Patient.UTF8DisplayName = display;
    node.Patient.ID_0010_0020 = id;
    node.Patient.BirthDate_0010_0030 = birthDate;
    node.Patient.Sex_0010_0040 = sex;
    return node;
}

// One pending C-FIND response of the test peer: a patient with one study.
std::string Response(const std::string& name, const std::string& id, const std::string& studyId) {
    // Writes the peer's response as text lines of the form "(gggg,eeee) VR [value]". The study
    // fields come from `studyId`. For example, Response("Doe^Jane", "P-1", "S7") gives the Study
    // Instance UID "1.2.3.S7", the accession "ACC-S7" and the description "Desc S7", which the
    // look-up test checks.
    return "(0008,0020) DA [20240301]\n(0008,0050) SH [ACC-" + studyId +
           "]\n(0008,1030) LO [Desc " + studyId + "]\n(0010,0010) PN [" + name +
           "]\n(0010,0020) LO [" + id + "]\n(0010,0030) DA [19800512]\n(0010,0040) CS [F]\n" +
           "(0020,000D) UI [1.2.3." + studyId + "]\n(0020,0010) SH [" + studyId + "]\n";
}

// Reads every model row of one column in display order. This includes lines that are not patients,
// such as the incomplete-list line or error lines, because it goes by rowCount.
std::vector<std::string> Column(const QAbstractItemModel& model, int column) {
    std::vector<std::string> texts;
    for (int row = 0; row < model.rowCount(); ++row)
        texts.push_back(model.index(row, column).data().toString().toStdString());
    return texts;
}

// Collects the horizontal header captions of all columns, in column order.
std::vector<std::string> Headers(const QAbstractItemModel& model) {
    std::vector<std::string> captions;
    for (int c = 0; c < model.columnCount(); ++c)
        captions.push_back(model.headerData(c, Qt::Horizontal).toString().toStdString());
    return captions;
}

// Reads only the top-level items of the study list, so a note item at the top counts as a text
// like any study.
std::vector<std::string> StudyListColumn(const QTreeWidget& list, int column) {
    std::vector<std::string> texts;
    for (int i = 0; i < list.topLevelItemCount(); ++i)
        texts.push_back(list.topLevelItem(i)->text(column).toStdString());
    return texts;
}

// The fixture wires a selector to a row list and a study list that it owns as the host would. It
// records the selector's two signals as the characters of `events`, so a test can compare the
// whole order of events with one string.
class SelectorTest : public ::testing::Test {
  public:
    // Each test starts from a shown selector with the host's lists and the signal recorders
    // already connected.
    void SetUp() override { Build(); }

    // A fresh selector, study list and row list.
    void Rebuild() {
        // The selector goes first because it holds raw pointers to the study list and to the rows.
        // The rows are cleared only after it, and the recorders are emptied so that the next
        // case's expectations start from nothing.
        view.reset();
        studyList.reset();
        rows.clear();
        events.clear();
        countsAtCompletion.clear();
        studiesAtSelection.clear();
        Build();
    }

    // One Patient Root patient selected, and its study query ended with
    // `reason` after one study "S1".
    void ListOneStudyCutShort(const QString& reason) {
        // Delivering the patient gives the selector its first result set, against which the
        // hand-made study answer below is checked.
        Deliver({Patient("A^A", "A^A", "1")}, INFORMATION_MODEL_PATIENT_ROOT);
        view->Model()->Reset();
        // Selecting the row starts the selection's own study query. No destination is set, so it
        // ends by itself, and WaitIdle keeps its end from mixing with the answer delivered below.
        Select(0);
        // The selection's own query (no archive here) ends first.
        WaitIdle();
        // One study is built by hand and given as a Patient Root study-level answer that carries
        // an error, which is what marks it as cut short.
        TStudyNodeData study;
        study.Study.ID_0020_0010 = "S1";
        TQueryRetrieveData job;
        job.InformationModel = INFORMATION_MODEL_PATIENT_ROOT;
        job.QueryLevel = QUERY_LEVEL_STUDY;
        job.Results.Studies = {study};
        job.ErrorMessage = reason;
        // The first result set of a fresh selector is its generation 1.
        view->Model()->StudyResults(job, view->Model()->RowAt(0), 1);
    }

    void Build() {
        // Makes sure an application object exists before any widget is created.
        tbtest::Application("test_patient_selector");
        studyList = std::make_unique<QTreeWidget>();
        // The four captions match the study fields that the archive test checks column by column:
        // ID, description, date and accession number.
        studyList->setHeaderLabels({"Study ID", "Description", "Date", "Accession number"});
        view = std::make_unique<TOrvanePatientSelectorListView>();
        view->SetListTree(&rows);
        view->SetStudiesListView(studyList.get());
        view->SetCallingAET("SELECTOR");
        // Gives network queries 5 s. The look-up and abort tests set their own time-outs later.
        view->SetTimeout(5000);
        view->resize(800, 400);
        // The view is shown so that viewport widths are real; the error-line tests compare the
        // column width with the viewport width.
        view->show();
        // Each completion records the item count at that moment. This is how a test sees that the
        // first of the two completions still carries the previous search's count.
        QObject::connect(view.get(), &TOrvanePatientSelectorListView::OnSearchCompleted, [this] {
            events += 'C';
            countsAtCompletion.push_back(view->NumberOfItems());
        });
        // Each selection records how many study items the list holds when the signal arrives. The
        // Study Root test expects {0, 2}: one signal before the list is filled and one after.
        QObject::connect(view.get(), &TOrvanePatientSelectorListView::OnPatientSelected,
                         [this](TPatientData&) {
                             events += 'P';
                             studiesAtSelection.push_back(studyList->topLevelItemCount());
                         });
    }

    // The destination is always on loopback. The default called AET is the one the test peer
    // answers to, and dcmtk peers pass their own AET instead.
    void PointAt(int port, INFORMATION_MODEL model, const QString& aet = "TESTPEER") {
        view->SetPacsHostName("127.0.0.1");
        view->SetPacsPort(uint32_t(port));
        view->SetPacsAET(aet);
        view->SetInformationModel(model);
    }

    // Hands the selector a result set as its worker would.
    void Deliver(std::vector<TPatientNodeData> patients, INFORMATION_MODEL model,
                 const QString& error = {}) {
        // Stands in for the worker's delivery without any network. A non-empty error makes the
        // answer count as cut short when patients came, or as a failure when none did.
        TQueryRetrieveData job;
        job.InformationModel = model;
        job.Results.Patients = std::move(patients);
        job.ErrorMessage = error;
        view->Model()->PatientResults(job);
    }

    // Runs a search and waits until its query has finished.
    void SearchAndWait() {
        // Waits both for the model to be idle and for at least one new event. Otherwise the wait
        // could return before the completion was reported, since the query may not have started
        // yet when Search returns. The short pump then lets queued signals arrive.
        const size_t before = events.size();
        view->Search();
        ASSERT_TRUE(tbtest::WaitUntil(
            [&] { return !view->Model()->IsQuerying() && events.size() > before; }, 15000));
        Pump(20);
    }

    // ClearAndSelect with Rows behaves like a click on the row. The selection handlers run at
    // once, so a test can check the events right after this call.
    void Select(int row) {
        view->selectionModel()->select(view->model()->index(row, 0),
                                       QItemSelectionModel::ClearAndSelect |
                                           QItemSelectionModel::Rows);
    }

    void WaitIdle() {
        // Bounded at 15 s; a study or patient query still running after that fails the test.
        ASSERT_TRUE(tbtest::WaitUntil([&] { return !view->Model()->IsQuerying(); }, 15000));
        Pump(20);
    }

    // Declared in this order so the selector goes first and releases its
    // rows while the host's list still exists.
    TListTree rows;
    // Destroyed after the selector, which keeps a raw pointer to it through SetStudiesListView.
    std::unique_ptr<QTreeWidget> studyList;
    std::unique_ptr<TOrvanePatientSelectorListView> view;
    std::string events; // 'C' completed, 'P' patient selected
    // One entry per completion event, holding NumberOfItems at that moment.
    std::vector<int> countsAtCompletion;
    // One entry per patient-selected event, holding the study item count at that moment.
    std::vector<int> studiesAtSelection;
};

// ---- Defaults and font -----------------------------------------------------------

TEST_F(SelectorTest, StartsWithTheDesignDefaults) {
    // A default-constructed selector, not the fixture's wired one. It has no row list or study
    // list, one column 1000 px wide and nothing selected (-1).
    TOrvanePatientSelectorListView fresh;
    EXPECT_EQ(fresh.Timeout(), 1000u);
    EXPECT_TRUE(fresh.AppendAsterixToQuery());
    EXPECT_EQ(fresh.MissingFieldText(), ">Unknown<");
    EXPECT_EQ(fresh.InformationModel(), INFORMATION_MODEL_PATIENT_ROOT);
    EXPECT_EQ(fresh.InputCheck(), INPUT_CHECK_NONE);
    EXPECT_EQ(fresh.Level(), LEVEL_PATIENT);
    EXPECT_EQ(fresh.MaxLevel(), LEVEL_SERIES);
    EXPECT_EQ(fresh.SelectedItem(), -1);
    EXPECT_EQ(fresh.NumberOfItems(), 0);
    EXPECT_EQ(fresh.PacsPort(), 0u);
    EXPECT_EQ(fresh.ListTree(), nullptr);
    EXPECT_EQ(fresh.StudiesListView(), nullptr);
    EXPECT_TRUE(fresh.Unicode());
    EXPECT_EQ(fresh.model()->columnCount(), 1);
    EXPECT_EQ(fresh.model()->rowCount(), 0);
    EXPECT_EQ(fresh.columnWidth(0), 1000);
    // On a fresh selector the given header widths are not kept: HeaderWidths stays empty.
    fresh.SetHeaderWidths("100,200");
    EXPECT_EQ(fresh.HeaderWidths(), "");
}

TEST_F(SelectorTest, FontChoiceDecidesTheCharacterSetReturnKey) {
    // The font is picked from the installed families. The expectations below follow the same order
    // of preference: the first of two Unicode families that is installed, otherwise the plain
    // fallback family.
    view->AutoSetFont();
    Pump(50);
    const QStringList families = QFontDatabase::families();
    const QString family = view->font().family();
    if (families.contains("Arial Unicode MS", Qt::CaseInsensitive))
        EXPECT_EQ(family, "Arial Unicode MS");
    else if (families.contains("Lucida Sans Unicode", Qt::CaseInsensitive))
        EXPECT_EQ(family, "Lucida Sans Unicode");
    else
        EXPECT_EQ(family, "Arial");
    EXPECT_FALSE(view->font().bold());
    EXPECT_FALSE(view->font().italic());
    // Unicode is expected to be on exactly when a Unicode family was found. The query criteria
    // follow the same flag, so the font decides which character set the queries ask for.
    EXPECT_EQ(view->Unicode(), family != "Arial");
    EXPECT_EQ(view->Model()->Criteria().Unicode, view->Unicode());
}

// ---- Criteria beyond Latin-1 ---------------------------------------------------

// A name that ISO 8859-1 cannot hold goes as UTF-8 under "ISO_IR 192"; made
// "?" (DICOM's single-character wildcard) it would match every patient.
TEST_F(SelectorTest, NamesBeyondLatin1ReachTheWorklistAsUtf8AndFindOnlyTheirPatient) {
    const std::string cyrillic = "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD\xD0\xBE\xD0\xB2"; // Иванов
    const std::string japanese = "\xE5\xB1\xB1\xE7\x94\xB0";                         // 山田
    // The worklist peer holds four items, all under ISO_IR 192. Two are searched for; the other
    // two must never match, which would happen if the name lost its characters to wildcards.
    auto peer = tbtest::DcmtkPeer::StartWlmScp(
        "WLM", {tbtest::WorklistItem("ISO_IR 192", cyrillic + "^Ivan", "1", "A1"),
                tbtest::WorklistItem("ISO_IR 192", japanese + "^Taro", "2", "A2"),
                tbtest::WorklistItem("ISO_IR 192", "M\xC3\xBCller^J\xC3\xBCrgen", "3", "A3"),
                tbtest::WorklistItem("ISO_IR 192", "Doe^Jane", "4", "A4")});
    ASSERT_TRUE(peer);
    // Each searched name is paired with the patient ID the peer is expected to report for it.
    const std::pair<std::string, std::string> cases[] = {{cyrillic, "W1"}, {japanese, "W2"}};
    for (const auto& [name, id] : cases) {
        SCOPED_TRACE(id);
        // The request count is taken before the search, so the last request file afterwards
        // belongs to this search alone.
        const size_t requestsBefore = peer->RequestFiles().size();
        PointAt(peer->Port(), INFORMATION_MODEL_MODALITY_WORKLIST, "WLM");
        // The explicit length keeps QString from relying on a terminating zero in the byte string.
        view->SetPatientName(QString::fromUtf8(name.data(), qsizetype(name.size())));
        SearchAndWait();
        ASSERT_EQ(view->NumberOfItems(), 1) << peer->Log();
        EXPECT_EQ(view->Model()->RowAt(0)->fPatientData.ID_0010_0020, id);

        const auto requests = peer->RequestFiles();
        // Exactly one new request per search: the selector sent one C-FIND.
        ASSERT_EQ(requests.size(), requestsBefore + 1);
        std::ifstream in(requests.back(), std::ios::binary);
        const std::string request((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
        EXPECT_NE(request.find("ISO_IR 192"), std::string::npos) << request;
        // The name appears with "*" appended, as AppendAsterixToQuery is on by default.
        EXPECT_NE(request.find(name + "*"), std::string::npos) << request;
        EXPECT_EQ(request.find("??"), std::string::npos) << request;
    }
}

// ---- Answers cut short -------------------------------------------------------------

// The rows that came before a failure show, and one line below them says
// the list is incomplete and why; the line is text only.
TEST_F(SelectorTest, ACutShortAnswerShowsItsRowsAndALineThatSaysSo) {
    // The two patients come in reverse name order, with an error of two lines, so both the sort
    // and the joining of the error lines are tested.
    Deliver({Patient("B^B", "B^B", "2"), Patient("A^A", "A^A", "1")},
            INFORMATION_MODEL_PATIENT_ROOT,
            "The query destination aborted the association\nafter 2 matches");
    TPatientSelectorModel& m = *view->Model();
    // DisplayedCount counts patients only, while the model has one extra row for the line below
    // them.
    ASSERT_EQ(m.DisplayedCount(), 2);
    ASSERT_EQ(m.rowCount(), 3);
    const QString line = m.data(m.index(2, 0)).toString();
    EXPECT_EQ(line, IncompleteListText("The query destination aborted the association\nafter 2 "
                                       "matches"));
    // The line break in the reason turns into a space in the shown line.
    EXPECT_EQ(line.toStdString(), "The list is incomplete: The query destination aborted the "
                                  "association after 2 matches");
    // The line has text only in column 0. The other columns give an empty QVariant, and the row
    // spans the first column across the view.
    EXPECT_EQ(m.data(m.index(2, 1)), QVariant());
    EXPECT_FALSE(m.flags(m.index(2, 0)) & Qt::ItemIsSelectable);
    EXPECT_TRUE(view->isFirstColumnSpanned(2, QModelIndex()));
    // Selecting the line's row is refused, and SelectedItem stays -1.
    m.SelectItem(2);
    EXPECT_EQ(m.SelectedItem(), -1);
    // A sort keeps the line below the rows.
    m.ColumnClicked(0);
    EXPECT_EQ(Column(m, 0), (std::vector<std::string>{"A^A", "B^B", line.toStdString()}));
    // A whole answer has no line; a cleared list neither.
    Deliver({Patient("C^C", "C^C", "3")}, INFORMATION_MODEL_PATIENT_ROOT);
    EXPECT_EQ(m.rowCount(), 1);
    EXPECT_TRUE(m.IncompleteLine().isEmpty());
    // A new error brings the line back, giving 2 rows for 1 patient, and Clear removes everything.
    Deliver({Patient("C^C", "C^C", "3")}, INFORMATION_MODEL_PATIENT_ROOT, "dropped");
    ASSERT_EQ(m.rowCount(), 2);
    view->Clear();
    EXPECT_EQ(m.rowCount(), 0);
}

// Part of a patient's studies is listed under a first line that says so,
// with how many are shown, and kept with its reason: a study shown is the
// archive's own and is used as it is, while the next selection of the row
// asks for the whole list again.
TEST_F(SelectorTest, StudiesCutShortAreListedWithTheirReasonAndAskedForAgain) {
    // One Patient Root patient is selected, and its study answer ends after S1 with this reason.
    ListOneStudyCutShort(QStringLiteral("The query destination aborted the association"));
    ASSERT_EQ(view->SelectedItem(), 0);
    TListViewData* row = view->Model()->RowAt(0);
    // The note counts the studies shown ("1 study shown") and ends with the archive's reason.
    const std::string line = "The list is incomplete: 1 study shown; the archive has more. The "
                             "query destination aborted the association";
    // The note is the first item, and the study follows it.
    EXPECT_EQ(StudyListColumn(*studyList, 0), (std::vector<std::string>{line, "S1"}));
    // StudyItemCount counts studies only: 1 of the 2 items.
    EXPECT_EQ(TOrvanePatientSelectorListView::StudyItemCount(studyList.get()), 1);
    EXPECT_FALSE(studyList->topLevelItem(0)->flags() & Qt::ItemIsSelectable);
    // StudyIndexOf skips the note. The item at position 1 is study 0 of the cache, and the note
    // itself has no study index (-1).
    EXPECT_EQ(
        TOrvanePatientSelectorListView::StudyIndexOf(studyList.get(), studyList->topLevelItem(1)),
        0);
    EXPECT_EQ(
        TOrvanePatientSelectorListView::StudyIndexOf(studyList.get(), studyList->topLevelItem(0)),
        -1);
    // The partial list is still cached, with its reason kept in fStudiesIncomplete. That reason is
    // what makes the next selection ask again.
    ASSERT_TRUE(row->fStudies.has_value());
    ASSERT_EQ(row->fStudies->size(), 1u);
    EXPECT_FALSE(row->fStudiesIncomplete.isEmpty());
    // With these arguments the lookup into the cached studies returns S1. A study from a partial
    // list is used as it came.
    const TStudyData* used = SelectedStudy(*row, INFORMATION_MODEL_PATIENT_ROOT, 0, 1);
    ASSERT_NE(used, nullptr) << "the study shown is the study used";
    EXPECT_EQ(used->ID_0020_0010, "S1");
    // Selected again, the row asks again and the list says so meanwhile.
    view->Model()->SelectItem(0);
    EXPECT_TRUE(view->Model()->IsQuerying());
    EXPECT_EQ(StudyListColumn(*studyList, 0),
              (std::vector<std::string>{kFetchingStudiesText.toStdString()}));
    WaitIdle();
    // After the query ends, the fetching text is gone from the last item.
    EXPECT_NE(StudyListColumn(*studyList, 0).back(), kFetchingStudiesText.toStdString());
}

// A narrow study list wraps the note of a list cut short across the whole
// row, so that its reason is read in full, while the studies keep one line.
TEST_F(SelectorTest, TheIncompleteNoteWrapsAcrossTheStudyList) {
    // A long reason makes the note long enough to need several lines at a narrow width.
    ListOneStudyCutShort(
        QStringLiteral("The query destination aborted the association after the fifth study"));
    ASSERT_EQ(studyList->topLevelItemCount(), 2);
    // 220 px is narrow enough that the note cannot fit on one line.
    studyList->resize(220, 300);
    studyList->show();
    // Lets the list lay out its items before their rectangles are read.
    QCoreApplication::processEvents();
    const QRect studyRow = studyList->visualItemRect(studyList->topLevelItem(1));
    const QRect note = studyList->visualItemRect(studyList->topLevelItem(0));
    EXPECT_EQ(note.top(), 0) << "the note is the first line";
    EXPECT_GE(note.height(), 2 * studyRow.height()) << "the note is not wrapped";
    // The note is allowed 2 px less than the viewport width, for the frame.
    EXPECT_GE(note.width(), studyList->viewport()->width() - 2) << "the note spans the row";
    const QString text = studyList->topLevelItem(0)->text(0);
    // The height the note's text needs when wrapped at its width less 8 px of margin, with no
    // height limit (1 << 20). The note must be at least that tall, or part of the reason is cut
    // off.
    const QRect needed = studyList->fontMetrics().boundingRect(
        QRect(0, 0, note.width() - 8, 1 << 20), Qt::TextWordWrap | Qt::TextWrapAnywhere, text);
    EXPECT_LE(needed.height(), note.height()) << "the note's wrapped text is cut off";
}

// Names and IDs as shown: what would draw as nothing, or reorder the rest,
// becomes a visible token; a word that mixes scripts is marked. Texts that
// are plain in any one script, or in scripts written side by side, stay.
struct ShownCase {
    // The label names the case in test output instead of its bytes.
    const char* label;
    const char* utf8;  // as received (decoded)
    const char* shown; // as the operator sees it
};

// gtest prints the parameter through this overload, so failures show the label and not raw UTF-8
// bytes.
void PrintTo(const ShownCase& c, std::ostream* os) {
    *os << c.label;
}

class ShownIdentities : public ::testing::TestWithParam<ShownCase> {};

TEST_P(ShownIdentities, HiddenCharactersAreVisibleAndMixedScriptsMarked) {
    const ShownCase& c = GetParam();
    // The bytes are decoded as UTF-8 first; ShownIdentity then works on the decoded text.
    EXPECT_EQ(ShownIdentity(QString::fromUtf8(c.utf8)).toStdString(), std::string(c.shown));
}

// Each case's name is "Case" plus its index, because the labels contain spaces that gtest does not
// accept in test names.
INSTANTIATE_TEST_SUITE_P(
    Table, ShownIdentities,
    ::testing::Values(
        ShownCase{"plain", "Doe^Jane", "Doe^Jane"},
        ShownCase{"Latin letters", "M\xC3\xBCller^J\xC3\xBCrgen", "M\xC3\xBCller^J\xC3\xBCrgen"},
        ShownCase{"zero-width space", "Doe\xE2\x80\x8B^Jane", "Doe<U+200B>^Jane"},
        ShownCase{"right-to-left override",
                  "\xE2\x80\xAE"
                  "1001-TAP",
                  "<U+202E>1001-TAP"},
        ShownCase{"bidi isolates", "\xE2\x81\xA6PAT\xE2\x81\xA9-1001", "<U+2066>PAT<U+2069>-1001"},
        ShownCase{"CR LF", "PAT-1001\r\n", "PAT-1001<CR><LF>"},
        ShownCase{"tab and escape", "A\tB\x1B", "A<TAB>B<ESC>"},
        ShownCase{"line separator",
                  "A\xE2\x80\xA8"
                  "B",
                  "A<U+2028>B"},
        ShownCase{"Cyrillic o in a Latin word",
                  "D\xD0\xBE"
                  "e^Jane",
                  "D\xD0\xBE"
                  "e^Jane <mixed scripts>"},
        ShownCase{"Cyrillic words", "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD^\xD0\x98",
                  "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD^\xD0\x98"},
        ShownCase{"scripts side by side", "Wang^XiaoDong=\xE7\x8E\x8B^\xE5\xB0\x8F\xE4\xB8\x9C",
                  "Wang^XiaoDong=\xE7\x8E\x8B^\xE5\xB0\x8F\xE4\xB8\x9C"},
        ShownCase{"Greek letter among digits, which have no script",
                  "PAT-1\xCE\x9F"
                  "01",
                  "PAT-1\xCE\x9F"
                  "01"},
        ShownCase{"Greek letter in a Latin word", "P\xCE\x91T-1001",
                  "P\xCE\x91T-1001 <mixed scripts>"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(VisibleTextNul, ANulInsideATextIsShown) {
    // A C string literal would end at the NUL, so the text is assembled around QChar(0).
    const QString text = QStringLiteral("PAT") + QChar(0) + QStringLiteral("1");
    EXPECT_EQ(VisibleText(text).toStdString(), "PAT<NUL>1");
}

// The rows show names and IDs as the operator must see them; the row keeps
// the bytes as received.
TEST_F(SelectorTest, RowsShowHiddenCharactersAndKeepTheBytes) {
    // The ID starts with the right-to-left override character, and the name is plain.
    TPatientNodeData spoof = Patient("Doe^Jane", "Doe^Jane",
                                     "\xE2\x80\xAE"
                                     "1001-TAP");
    spoof.Patient.CharacterSet_0008_0005 = "ISO_IR 192";
    Deliver({spoof}, INFORMATION_MODEL_PATIENT_ROOT);
    const TPatientSelectorModel& m = *view->Model();
    // The ID column shows the override as a visible token, while the stored record keeps the
    // received bytes unchanged.
    EXPECT_EQ(Column(m, 1), (std::vector<std::string>{"<U+202E>1001-TAP"}));
    EXPECT_EQ(m.RowAt(0)->fPatientData.ID_0010_0020, "\xE2\x80\xAE"
                                                     "1001-TAP");
}

// Every text of a row is read in its own response's character set, not
// only the name.
TEST_F(SelectorTest, TextsAreReadInTheirOwnCharacterSet) {
    // This ID's bytes are UTF-8 under ISO_IR 192.
    TPatientNodeData p = Patient("X", "X", "\xD0\x98\xD0\x94-7", "19800512", "F");
    p.Patient.CharacterSet_0008_0005 = "ISO_IR 192";
    // This ID holds a single high byte that means a letter only under ISO_IR 100.
    TPatientNodeData latin = Patient("Y", "Y",
                                     "M\xFC"
                                     "1");
    latin.Patient.CharacterSet_0008_0005 = "ISO_IR 100";
    // Both rows come in one result set, so each row must be read in its own character set, not the
    // first row's set.
    Deliver({p, latin}, INFORMATION_MODEL_PATIENT_ROOT);
    EXPECT_EQ(view->model()->index(0, 1).data().toString(), QStringLiteral("ИД-7"));
    EXPECT_EQ(view->model()->index(1, 1).data().toString(), QStringLiteral("Mü1"));
    EXPECT_EQ(DecodeDicomText("\xD0\x98", "ISO_IR 192"), QStringLiteral("И"));
    EXPECT_EQ(DecodeDicomText("\xE9", ""), QStringLiteral("é")) << "no term: the default";
    // Empty bytes give a null QString whatever the character set.
    EXPECT_EQ(DecodeDicomText("", "ISO_IR 192"), QString());
    // Under code extensions a text without escapes stays in the first
    // value's set; one with escapes is read in the set they switch to.
    EXPECT_EQ(DecodeDicomText("M\xFCller", "ISO 2022 IR 100\\ISO 2022 IR 87"),
              QStringLiteral("Müller"));
    // The first value is empty and only escape sequences switch to the second set, which is enough
    // to read the text.
    EXPECT_EQ(DecodeDicomText("\x1b$B;3ED\x1b(B", "\\ISO 2022 IR 87"), QStringLiteral("山田"));
}

// Names and IDs as the list shows them, from the bytes an archive sends in
// its character sets: what a line break or an ESC in a name or an ID does
// is shown, never taken for a group separator or a switch of code sets.
struct ReceivedCase {
    // The label names the case in test output.
    const char* label;
    // The bytes of the name and ID as received, with the Specific Character Set term they came
    // under.
    std::string name, id, characterSet;
    // The expected texts of the name and ID columns.
    const char* shownName;
    const char* shownId;
};

void PrintTo(const ReceivedCase& c, std::ostream* os) {
    *os << c.label;
}

class ReceivedTexts : public ::testing::TestWithParam<ReceivedCase> {};

TEST_P(ReceivedTexts, AreShownAsTheyAre) {
    // This suite runs without the fixture, so it makes sure an application object exists itself.
    tbtest::Application("test_patient_selector");
    const ReceivedCase& c = GetParam();
    TListTree rows;
    // A bare model without a view. The row list is declared before it, so the model is destroyed
    // first and the list still exists when it releases its rows.
    TPatientSelectorModel model;
    model.SetListTree(&rows);
    TPatientNodeData node =
        Patient(c.name, DecodePersonName(c.name, c.characterSet), c.id, "19800512", "F");
    node.Patient.CharacterSet_0008_0005 = c.characterSet;
    TQueryRetrieveData job;
    job.InformationModel = INFORMATION_MODEL_PATIENT_ROOT;
    job.Results.Patients.push_back(std::move(node));
    model.PatientResults(job);
    ASSERT_EQ(model.rowCount(), 1);
    EXPECT_EQ(model.index(0, 0).data().toString().toStdString(), c.shownName);
    EXPECT_EQ(model.index(0, 1).data().toString().toStdString(), c.shownId);
}

// Names follow "Case" plus index, as in the table above.
INSTANTIATE_TEST_SUITE_P(
    Table, ReceivedTexts,
    ::testing::Values(ReceivedCase{"CR LF inside a name is no second group",
                                   "Smith^John\r\nDoe^Jane", "P-1", "ISO_IR 100",
                                   "Smith^John<CR><LF>Doe^Jane", "P-1"},
                      ReceivedCase{"a legitimate second group", "Smith^John=Doe^Jane", "P-1",
                                   "ISO_IR 100", "Smith^John=Doe^Jane", "P-1"},
                      ReceivedCase{"a trailing line feed", "Doe^Jane\n", "P-1", "ISO_IR 192",
                                   "Doe^Jane<LF>", "P-1"},
                      ReceivedCase{"ESC in an ID keeps the character after it", "Doe^Jane",
                                   "P\x1b[1001", "ISO_IR 100", "Doe^Jane", "P<ESC>[1001"},
                      ReceivedCase{"ESC in an ID under ISO 2022 that switches nothing", "Doe^Jane",
                                   "P\x1b[1001", "ISO 2022 IR 100\\ISO 2022 IR 87", "Doe^Jane",
                                   "P<ESC>[1001"},
                      ReceivedCase{"an escape sequence without code extensions is text",
                                   "Doe\x1b$B^Jane", "P-1", "ISO_IR 100", "Doe<ESC>$B^Jane", "P-1"},
                      ReceivedCase{"code extensions switch sets and do not show",
                                   "Yamada^Tarou=\x1b$B;3ED\x1b(B^\x1b$BB@O:\x1b(B", "P-1",
                                   "ISO 2022 IR 100\\ISO 2022 IR 87",
                                   "Yamada^Tarou=\xE5\xB1\xB1\xE7\x94\xB0^"
                                   "\xE5\xA4\xAA\xE9\x83\x8E",
                                   "P-1"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// ---- Looking up a typed Study ID ----------------------------------------------------

TStudyNodeData StudyNode(const std::string& id, const std::string& uid) {
    // Builds a study-level node with only the Study ID and Study Instance UID set, which is all
    // the look-up judgement reads in these cases.
    TStudyNodeData node;
    node.Level = LEVEL_STUDY;
    node.Study.ID_0020_0010 = id;
    node.Study.InstanceUID_0020_000D = uid;
    return node;
}

// What a finished look-up answers: the one study of this patient with the
// ID asked for, none, or why the ID could not be checked.
TEST(StudyLookupJudgement, FindsExactlyThePatientsStudyOfThatId) {
    // The two patients share the ID P-1 and differ in name. The Study Root cases therefore show
    // that a study is taken only from the record of the patient asked about, not from any record
    // with that ID.
    TPatientData jane = Patient("Doe^Jane", "Doe^Jane", "P-1").Patient;
    TPatientData other = Patient("Doe^John", "Doe^John", "P-1").Patient;
    struct Case {
        const char* label;
        INFORMATION_MODEL model;
        std::vector<TStudyNodeData> studies;    // Patient Root answers
        std::vector<TPatientNodeData> patients; // Study Root answers
        QString error;
        TStudyLookupAnswer::TOutcome outcome;
        std::string uid; // of the study found
        QString reason;  // a part of why it failed
    };
    // Study Root answers arrive as patient nodes that each carry their studies, so each case wraps
    // a patient record around its studies here.
    const auto studyRoot = [](const TPatientData& p, std::vector<TStudyNodeData> studies) {
        TPatientNodeData node;
        node.Patient = p;
        node.Studies = std::move(studies);
        return node;
    };
    // "found" and "padding aside" show that a trailing space on the received ID does not matter.
    // "s2" and "S20" show exact comparison, with no case folding or prefix match. An error still
    // allows a found study, but two studies with the same ID fail with a reason that counts them.
    const Case cases[] = {
        {"found",
         INFORMATION_MODEL_PATIENT_ROOT,
         {StudyNode("S1", "1.1"), StudyNode("S2", "1.2")},
         {},
         {},
         TStudyLookupAnswer::STUDY_FOUND,
         "1.2",
         {}},
        {"padding aside",
         INFORMATION_MODEL_PATIENT_ROOT,
         {StudyNode("S2 ", "1.2")},
         {},
         {},
         TStudyLookupAnswer::STUDY_FOUND,
         "1.2",
         {}},
        {"found in a list cut short",
         INFORMATION_MODEL_PATIENT_ROOT,
         {StudyNode("S2", "1.2")},
         {},
         "The archive ended the list early",
         TStudyLookupAnswer::STUDY_FOUND,
         "1.2",
         {}},
        {"IDs are compared exactly",
         INFORMATION_MODEL_PATIENT_ROOT,
         {StudyNode("s2", "1.2")},
         {},
         {},
         TStudyLookupAnswer::STUDY_NOT_FOUND,
         {},
         {}},
        {"a wildcard answer is no match",
         INFORMATION_MODEL_PATIENT_ROOT,
         {StudyNode("S20", "1.20")},
         {},
         {},
         TStudyLookupAnswer::STUDY_NOT_FOUND,
         {},
         {}},
        {"the query failed",
         INFORMATION_MODEL_PATIENT_ROOT,
         {},
         {},
         "Association Request Failed",
         TStudyLookupAnswer::LOOKUP_FAILED,
         {},
         "Association Request Failed"},
        {"two studies of that ID",
         INFORMATION_MODEL_PATIENT_ROOT,
         {StudyNode("S2", "1.2"), StudyNode("S2", "1.3")},
         {},
         {},
         TStudyLookupAnswer::LOOKUP_FAILED,
         {},
         "2 studies"},
        {"Study Root: this patient",
         INFORMATION_MODEL_STUDY_ROOT,
         {},
         {studyRoot(other, {StudyNode("S2", "9.9")}), studyRoot(jane, {StudyNode("S2", "1.2")})},
         {},
         TStudyLookupAnswer::STUDY_FOUND,
         "1.2",
         {}},
        {"Study Root: another patient's study",
         INFORMATION_MODEL_STUDY_ROOT,
         {},
         {studyRoot(other, {StudyNode("S2", "9.9")})},
         {},
         TStudyLookupAnswer::STUDY_NOT_FOUND,
         {},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TQueryRetrieveData job;
        job.InformationModel = c.model;
        job.QueryLevel = QUERY_LEVEL_STUDY;
        job.Results.Studies = c.studies;
        job.Results.Patients = c.patients;
        job.ErrorMessage = c.error;
        // Every case asks about jane's study "S2".
        const TStudyLookupAnswer answer = JudgeStudyLookup(job, jane, "S2");
        EXPECT_EQ(answer.Outcome, c.outcome);
        // The answer always echoes the Study ID that was asked for, whatever the outcome.
        EXPECT_EQ(answer.StudyId, "S2");
        EXPECT_EQ(answer.Study.InstanceUID_0020_000D, c.uid);
        // QString::contains with an empty string is true, so cases without an expected reason
        // accept any Reason.
        EXPECT_TRUE(answer.Reason.contains(c.reason)) << answer.Reason.toStdString();
    }
}

// The look-up asks the archive at study level for the patient's ID and the
// Study ID, and answers within the destination's time-out, also when the
// archive never answers; the window's thread goes on meanwhile.
TEST_F(SelectorTest, AStudyIdIsLookedUpWithinTheTimeOut) {
    // One peer answers the study query with S7 of P-1; the other accepts the query and never
    // answers.
    tbtest::TestPeerConfig answering;
    answering.findResponses = {Response("Doe^Jane", "P-1", "S7")};
    tbtest::TestPeerConfig silent;
    silent.findSilent = true;
    for (const bool answers : {true, false}) {
        SCOPED_TRACE(answers ? "answering" : "silent");
        tbtest::TestPeer peer(answers ? answering : silent);
        // A fresh selector for each pass, so nothing of the previous pass's look-up or rows
        // remains.
        Rebuild();
        PointAt(peer.Port(), INFORMATION_MODEL_PATIENT_ROOT);
        // A time-out of 1 s; the silent case must fail with a reason that names it.
        view->SetTimeout(1000);
        Deliver({Patient("Doe^Jane", "Doe^Jane", "P-1")}, INFORMATION_MODEL_PATIENT_ROOT);
        // A copy of the row's record, which is handed to the look-up as the patient asked about.
        const TPatientData patient = view->Model()->RowAt(0)->fPatientData;

        std::optional<TStudyLookupAnswer> answer;
        int ticks = 0;
        // Ticks every 20 ms while the look-up runs. More than 25 ticks means the event loop kept
        // turning for over 500 ms instead of being blocked.
        QTimer ticker;
        QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
        ticker.start(20);
        QElapsedTimer clock;
        clock.start();
        // StudyLookupJob builds the query from the selector's destination settings. The look-up
        // has no parent here; the unique_ptr owns it.
        auto lookup = std::make_unique<TStudyLookup>(view->Model()->StudyLookupJob(patient, "S7"),
                                                     patient, "S7");
        QObject::connect(lookup.get(), &TStudyLookup::Answered,
                         [&](const TStudyLookupAnswer& a) { answer = a; });
        ASSERT_TRUE(tbtest::WaitUntil([&] { return answer.has_value(); }, 10000));
        const qint64 took = clock.elapsed();
        // The limit allows 1.5 s beyond the time-out for connecting and thread start.
        EXPECT_LT(took, 2500) << "bounded by the time-out of 1 s";
        if (answers) {
            EXPECT_EQ(answer->Outcome, TStudyLookupAnswer::STUDY_FOUND);
            EXPECT_EQ(answer->Study.InstanceUID_0020_000D, "1.2.3.S7");
            EXPECT_EQ(answer->Study.Description_0008_1030, "Desc S7");
            // The peer got exactly one C-FIND identifier: study level, with the patient's ID and
            // the Study ID.
            const auto identifiers = peer.FindIdentifiers();
            ASSERT_EQ(identifiers.size(), 1u);
            OFString level, id, studyId;
            identifiers[0]->findAndGetOFString(DCM_QueryRetrieveLevel, level);
            identifiers[0]->findAndGetOFString(DCM_PatientID, id);
            identifiers[0]->findAndGetOFString(DCM_StudyID, studyId);
            EXPECT_EQ(std::string(level.c_str()), "STUDY");
            EXPECT_EQ(std::string(id.c_str()), "P-1");
            EXPECT_EQ(std::string(studyId.c_str()), "S7");
        } else {
            EXPECT_EQ(answer->Outcome, TStudyLookupAnswer::LOOKUP_FAILED);
            EXPECT_EQ(answer->Reason.toStdString(), "the archive did not answer within 1 s");
            EXPECT_GT(ticks, 25) << "the event loop went on meanwhile";
            // The worker left behind cancels its query and goes by itself.
            lookup.reset();
            EXPECT_TRUE(peer.WaitFor([&] { return !peer.CancelMessageIDs().empty(); }, 10000));
        }
        // Lets the previous pass's queued work end before the next pass builds a new selector and
        // peer.
        Pump(200);
    }
}

// The threads of this process.
int ThreadCount() {
    // On Linux, /proc/self/task has one entry per thread of the process, so counting the entries
    // counts the threads.
    int count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

// The window closed while a look-up waits for a silent archive, in a process
// of its own, with an application of its own: exits 0 when no thread is
// left running once the application object has gone.
[[noreturn]] void CloseDuringALookUp() {
    // Set inside the scope and read after it, so every local, the peer included, is destroyed
    // before the exit code is chosen.
    bool ended = false;
    {
        tbtest::TestPeerConfig silent;
        silent.findSilent = true;
        tbtest::TestPeer peer(silent);
        int argc = 1;
        char name[] = "test_patient_selector";
        char* argv[] = {name, nullptr};
        // An application of its own, created in the death test's child process, so the thread
        // count below is taken in that process alone.
        auto app = std::make_unique<QApplication>(argc, argv);
        // The baseline is taken after the application exists and the peer runs, so only threads
        // started later count against it.
        const int threads = ThreadCount();
        const TPatientData patient = Patient("Doe^Jane", "Doe^Jane", "P-1").Patient;
        auto job = std::make_unique<TQueryRetrieveData>();
        job->HostName = "127.0.0.1";
        job->Port = uint32_t(peer.Port());
        job->CalledAET = "TESTPEER";
        job->CallingAET = "SELECTOR";
        job->Timeout = 5000;
        job->QueryLevel = QUERY_LEVEL_STUDY;
        // The same study-level identifier the selector's look-up would send for P-1 and S7.
        job->DataSet = BuildStudyLookupIdentifier(INFORMATION_MODEL_PATIENT_ROOT, patient, "S7");
        // A plain QObject serves as the look-up's parent.
        auto window = std::make_unique<QObject>();
        // The parent owns the look-up, so destroying `window` destroys it along with the worker it
        // waits for.
        new TStudyLookup(std::move(job), patient, "S7", window.get());
        // Exit code 2 means the query never reached the peer, so the closing below would test
        // nothing.
        if (!peer.WaitFor([&] { return !peer.FindIdentifiers().empty(); }, 10000))
            std::exit(2);
        // The parent goes before the application, as a closing window does. After both, the thread
        // count must be back at or below the baseline.
        window.reset();
        app.reset();
        ended = ThreadCount() <= threads;
    }
    // The peer's thread is gone too: nothing runs into the exit.
    std::exit(ended ? 0 : 1);
}

// Its worker, aborted, still takes a moment to cancel the query: it is
// waited for before the application object goes, never left running into
// the program's exit.
TEST(StudyLookupAtTheEnd, ItsWorkerHasEndedWhenTheApplicationGoes) {
    // The "threadsafe" style re-runs the test binary for the death test instead of forking a
    // process that already has threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Only the exit code is checked; the empty pattern matches any output on stderr.
    EXPECT_EXIT(CloseDuringALookUp(), ::testing::ExitedWithCode(0), "");
}

// ---- Destruction order -----------------------------------------------------------

// A host that declares its row list after the selector destroys the list
// first; the selector must not touch it then.
TEST_F(SelectorTest, SelectorDestroyedAfterItsList) {
    // A row list the test owns and destroys before the selector, unlike the fixture's `rows`.
    auto list = std::make_unique<TListTree>();
    view->SetListTree(list.get());
    Deliver({Patient("A", "A", "1"), Patient("B", "B", "2")}, INFORMATION_MODEL_PATIENT_ROOT);
    ASSERT_EQ(list->size(), 2u);
    // After the list is destroyed, the model reports no list and no row; it is expected to have
    // been told.
    list.reset();
    EXPECT_EQ(view->Model()->ListTree(), nullptr);
    EXPECT_EQ(view->Model()->RowAt(0), nullptr);
    // Sorting with no list must not touch the destroyed one.
    view->Model()->ColumnClicked(0);
    view.reset(); // must neither crash nor free the rows a second time
}

// ---- Rows ------------------------------------------------------------------------

TEST_F(SelectorTest, PatientRowsShowNameIdBirthDateAndSex) {
    // The second patient's ID has a high byte under no character set and is expected to show as a
    // Latin-1 letter. The third patient has no name and no sex, which show as the missing-field
    // text.
    std::vector<TPatientNodeData> patients = {
        Patient("Doe^John", "Doe John", "P1", "19800512", "M"),
        Patient("Roe^Ann", "Roe Ann", "P\xC9", "", "F"), // Latin-1 ID, no birth date
        Patient("", "", "P3", "19991231", ""),
    };
    Deliver(std::move(patients), INFORMATION_MODEL_PATIENT_ROOT);
    const QAbstractItemModel& m = *view->model();
    // The Patient Root columns, with fixed widths of 250, 150, 95 and 45 px.
    EXPECT_EQ(Headers(m), (std::vector<std::string>{"Name", "Patient ID", "BirthDate", "Sex"}));
    EXPECT_EQ(view->columnWidth(0), 250);
    EXPECT_EQ(view->columnWidth(1), 150);
    EXPECT_EQ(view->columnWidth(2), 95);
    EXPECT_EQ(view->columnWidth(3), 45);
    // The name column shows the display text, not the raw name bytes.
    EXPECT_EQ(Column(m, 0), (std::vector<std::string>{"Doe John", "Roe Ann", ">Unknown<"}));
    EXPECT_EQ(Column(m, 1), (std::vector<std::string>{"P1", "P\u00C9", "P3"}));
    EXPECT_EQ(Column(m, 2), (std::vector<std::string>{"19800512", ">Unknown<", "19991231"}));
    EXPECT_EQ(Column(m, 3), (std::vector<std::string>{"M", "F", ">Unknown<"}));
    ASSERT_EQ(rows.size(), 3u);
    // No study cache exists before a row is selected.
    EXPECT_FALSE(rows[0]->fStudies.has_value());
    EXPECT_EQ(view->SelectedItem(), -1);

    // Changing the missing-field text changes the cells that are already shown.
    view->SetMissingFieldText("-");
    EXPECT_EQ(Column(m, 3), (std::vector<std::string>{"M", "F", "-"}));
}

TEST_F(SelectorTest, WorklistRowsKeepTheirColumnsWhenTheModelChangesLater) {
    // The four worklist fields fill the last four of the six worklist columns.
    TPatientNodeData p = Patient("Doe^John", "Doe John", "P1", "19800512", "M");
    p.Patient.MWL_AccessionNumber_0008_0050 = "ACC7";
    p.Patient.MWL_RequestedProcedureID_0040_1001 = "RP7";
    p.Patient.MWL_SeqSPSDescription_0040_0007 = "Chest";
    p.Patient.MWL_SeqSPSStartDate_0040_0002 = "20240301";
    Deliver({p}, INFORMATION_MODEL_MODALITY_WORKLIST);
    // The host switches destination (and model) before the next search.
    view->SetInformationModel(INFORMATION_MODEL_PATIENT_ROOT);

    const QAbstractItemModel& m = *view->model();
    EXPECT_EQ(Headers(m),
              (std::vector<std::string>{"Name", "Patient ID", "Accession #", "Req. Proc. ID",
                                        "SPS Description", "SPS Start Date"}));
    // The widths of the six worklist columns, in column order.
    const int widths[] = {150, 85, 75, 80, 105, 95};
    for (int c = 0; c < 6; ++c)
        EXPECT_EQ(view->columnWidth(c), widths[c]) << c;
    std::vector<std::string> texts;
    for (int c = 0; c < 6; ++c)
        texts.push_back(m.index(0, c).data().toString().toStdString());
    EXPECT_EQ(texts,
              (std::vector<std::string>{"Doe John", "P1", "ACC7", "RP7", "Chest", "20240301"}));
}

TEST_F(SelectorTest, ErrorTextReplacesTheListAndIgnoresClicks) {
    Deliver({Patient("A", "A", "1"), Patient("B", "B", "2")}, INFORMATION_MODEL_PATIENT_ROOT);
    Select(1);
    EXPECT_EQ(view->SelectedItem(), 1);
    // Only events after the failure are checked below.
    events.clear();

    // A failure with CR LF and a trailing line feed. The expected lines are a summary joining the
    // parts with ": ", then each part on its own line, with no empty line for the trailing break.
    Deliver({}, INFORMATION_MODEL_PATIENT_ROOT, "Connection refused\r\nsecond line\n");
    const QAbstractItemModel& m = *view->model();
    const std::vector<std::string> lines = {
        "The search failed. The archive did not answer: Connection refused: second line",
        "Connection refused", "second line"};
    EXPECT_EQ(m.columnCount(), 1);
    // The lines are read in full: the column is as wide as the list and
    // long lines wrap.
    EXPECT_EQ(view->columnWidth(0), view->viewport()->width());
    EXPECT_TRUE(view->wordWrap());
    // The single error column has no caption.
    EXPECT_EQ(m.headerData(0, Qt::Horizontal).toString(), "");
    EXPECT_EQ(Column(m, 0), lines);
    EXPECT_EQ(view->SelectedItem(), -1);
    // The earlier rows stay with the host, not shown.
    EXPECT_EQ(rows.size(), 2u);

    // A selection and a header click on the error lines select nothing, send no events and change
    // no line.
    Select(0);
    emit view->header()->sectionClicked(0);
    EXPECT_EQ(view->SelectedItem(), -1);
    EXPECT_EQ(events, "");
    EXPECT_EQ(Column(m, 0), lines);
    // Rows again: one line each, in their own widths.
    Deliver({Patient("A", "A", "1")}, INFORMATION_MODEL_PATIENT_ROOT);
    EXPECT_FALSE(view->wordWrap());
    EXPECT_EQ(view->columnWidth(0), view->Model()->ColumnWidth(0));
}

TEST_F(SelectorTest, FirstColumnSortsByRawNameAndClearsTheSelection) {
    // Names in mixed case and one a prefix of another. The expected order AB, ABC, Zeta, alpha is
    // byte order: capitals come before small letters, and a prefix before its longer name.
    Deliver({Patient("alpha", "alpha", "1"), Patient("Zeta", "Zeta", "2"),
             Patient("ABC", "ABC", "3"), Patient("AB", "AB", "4")},
            INFORMATION_MODEL_PATIENT_ROOT);
    Select(2);
    ASSERT_EQ(view->SelectedItem(), 2);

    // A click on another column keeps the order but still clears the selection.
    emit view->header()->sectionClicked(1); // other columns only redraw
    EXPECT_EQ(Column(*view->model(), 1), (std::vector<std::string>{"1", "2", "3", "4"}));
    EXPECT_EQ(view->SelectedItem(), -1);

    Select(1);
    emit view->header()->sectionClicked(0);
    EXPECT_EQ(Column(*view->model(), 0), (std::vector<std::string>{"AB", "ABC", "Zeta", "alpha"}));
    // The sort reorders the host's list itself: its first row is now the patient with ID "4".
    EXPECT_EQ(rows[0]->fPatientData.ID_0010_0020, "4");
    EXPECT_EQ(view->SelectedItem(), -1);
    EXPECT_TRUE(view->selectionModel()->selectedRows().isEmpty());

    // With nothing shown a click brings no earlier rows back.
    view->Clear();
    emit view->header()->sectionClicked(0);
    EXPECT_EQ(view->model()->rowCount(), 0);
}

// ---- Events ------------------------------------------------------------------------

TEST_F(SelectorTest, EventsComeAsTheMainWindowExpects) {
    // Two responses, each a patient with one study.
    const std::vector<std::string> twoPatients = {Response("Doe^John", "P1", "S1"),
                                                  Response("Roe^Ann", "P2", "S2")};
    struct Case {
        const char* situation;
        INFORMATION_MODEL model;
        std::vector<std::string> responses;
        int delayMs;
        std::function<void(SelectorTest&)> act;
        std::string expected;
    };
    // Expected strings. A search that finds patients completes twice ("CC"), and one that finds
    // nothing once. A Patient Root selection without cache signals twice at once, then completes
    // twice when its study query ends. A Study Root row with cached studies gives "PCP" with no
    // query, and a worklist row gives "PP".
    const std::vector<Case> cases = {
        {"search that finds patients", INFORMATION_MODEL_PATIENT_ROOT, twoPatients, 0,
         [](SelectorTest& t) { t.SearchAndWait(); }, "CC"},
        {"search that finds nothing",
         INFORMATION_MODEL_PATIENT_ROOT,
         {},
         0,
         [](SelectorTest& t) { t.SearchAndWait(); },
         "C"},
        {"search aborted by a new search", INFORMATION_MODEL_PATIENT_ROOT, twoPatients, 300,
         [](SelectorTest& t) {
             // The peer delays its responses by 300 ms. After 150 ms the first query is still
             // waiting when the second Search aborts it.
             t.view->Search();
             Pump(150); // the first query is waiting for its first response
             t.view->Search();
             // The aborted query's end, then the new search's rows and end.
             EXPECT_TRUE(tbtest::WaitUntil([&] { return t.events.size() >= 3; }, 15000));
             Pump(100);
             EXPECT_EQ(t.view->model()->rowCount(), 2);
         },
         "CCC"},
        {"selecting a Patient Root row without cache", INFORMATION_MODEL_PATIENT_ROOT, twoPatients,
         0,
         [](SelectorTest& t) {
             t.SearchAndWait();
             t.events.clear();
             t.Select(0);
             EXPECT_EQ(t.events, "PP") << "at once";
             t.WaitIdle();
         },
         "PPCC"},
        {"selecting a row with cached studies", INFORMATION_MODEL_STUDY_ROOT, twoPatients, 0,
         [](SelectorTest& t) {
             t.SearchAndWait();
             t.events.clear();
             t.Select(1);
             EXPECT_FALSE(t.view->Model()->IsQuerying());
         },
         "PCP"},
        {"selecting a worklist row", INFORMATION_MODEL_MODALITY_WORKLIST, twoPatients, 0,
         [](SelectorTest& t) {
             t.SearchAndWait();
             t.events.clear();
             t.Select(0);
             EXPECT_FALSE(t.view->Model()->IsQuerying());
             Pump(50);
         },
         "PP"},
    };
    // Each case gets its own peer and a rebuilt selector, so events start empty.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.situation);
        tbtest::TestPeerConfig config;
        config.findResponses = c.responses;
        config.findDelayMs = c.delayMs;
        // The peer lives for this pass only. It is declared before Rebuild and is destroyed at the
        // end of the pass, while the selector lives on.
        tbtest::TestPeer peer(config);
        Rebuild();
        PointAt(peer.Port(), c.model);
        c.act(*this);
        EXPECT_EQ(events, c.expected);
    }
}

TEST_F(SelectorTest, FirstCompletionStillShowsThePreviousCount) {
    // Three patients first, then one from a second peer. The two counts differ, so the count at
    // each completion shows which search it belongs to.
    tbtest::TestPeerConfig three;
    three.findResponses = {Response("A^A", "P1", "S1"), Response("B^B", "P2", "S2"),
                           Response("C^C", "P3", "S3")};
    tbtest::TestPeer first(three);
    PointAt(first.Port(), INFORMATION_MODEL_PATIENT_ROOT);
    SearchAndWait();
    EXPECT_EQ(view->NumberOfItems(), 3);

    tbtest::TestPeerConfig one;
    one.findResponses = {Response("D^D", "P4", "S4")};
    tbtest::TestPeer second(one);
    PointAt(second.Port(), INFORMATION_MODEL_PATIENT_ROOT);
    countsAtCompletion.clear();
    SearchAndWait();
    // The second search's first completion still reports the previous count 3; its second reports
    // the new count 1.
    EXPECT_EQ(countsAtCompletion, (std::vector<int>{3, 1}));
    EXPECT_EQ(view->model()->rowCount(), 1);
}

TEST_F(SelectorTest, TwoSearchesWhileIdleRunOneQuery) {
    tbtest::TestPeerConfig config;
    config.findResponses = {Response("Doe^John", "P1", "S1")};
    tbtest::TestPeer peer(config);
    PointAt(peer.Port(), INFORMATION_MODEL_PATIENT_ROOT);
    // Search is called twice in a row while the selector is idle, the second time inside
    // SearchAndWait. The peer must see only one C-FIND, and only one search's "CC" may come.
    view->Search();
    SearchAndWait();
    Pump(100);
    EXPECT_EQ(peer.FindIdentifiers().size(), 1u);
    EXPECT_EQ(events, "CC");
    EXPECT_EQ(view->model()->rowCount(), 1);
}

// ---- Failures --------------------------------------------------------------------

TEST_F(SelectorTest, FailedSearchesShowErrorLines) {
    struct Case {
        const char* what;
        // The destination function returns the port and may create a peer in the holder, which
        // keeps the peer alive for the whole pass.
        std::function<int(std::unique_ptr<tbtest::TestPeer>&)> destination;
        const char* firstLine; // how the first line begins
    };
    const std::vector<Case> cases = {
        {"closed port", [](auto&) { return tbtest::FreeLoopbackPort(); },
         "The search failed. The archive did not answer: "},
        {"failure status",
         [](std::unique_ptr<tbtest::TestPeer>& peer) {
             tbtest::TestPeerConfig config;
             // 0xC000 as the final C-FIND status makes the archive refuse the search.
             config.findFinalStatus = 0xC000;
             peer = std::make_unique<tbtest::TestPeer>(config);
             return peer->Port();
         },
         "The search failed. The archive refused it: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<tbtest::TestPeer> peer;
        Rebuild();
        PointAt(c.destination(peer), INFORMATION_MODEL_PATIENT_ROOT);
        SearchAndWait();
        EXPECT_EQ(events, "C");
        EXPECT_EQ(view->NumberOfItems(), 0);
        const QAbstractItemModel& m = *view->model();
        EXPECT_EQ(m.columnCount(), 1);
        // As with delivered errors, the single column spans the viewport so the lines are read in
        // full.
        EXPECT_EQ(view->columnWidth(0), view->viewport()->width());
        ASSERT_GE(m.rowCount(), 2);
        const QString first = m.index(0, 0).data().toString();
        // The start of the first line tells the two failures apart: no answer, or a refusal.
        EXPECT_TRUE(first.startsWith(QString::fromLatin1(c.firstLine))) << first.toStdString();
        // The worker's own lines follow, each readable in full.
        EXPECT_TRUE(first.endsWith(m.index(m.rowCount() - 1, 0).data().toString()))
            << first.toStdString();
        // Each row shown is one of ErrorLines, and there are no others.
        EXPECT_EQ(m.rowCount(), view->Model()->ErrorLines().size());
        EXPECT_TRUE(view->Model()->LastQueryFailed());
    }
}

// ---- Studies -------------------------------------------------------------------------

std::string StudyFile(const std::string& dir, const std::string& name,
                      const std::string& patientName, const std::string& patientId,
                      const std::string& studyId, const std::string& date,
                      const std::string& accession, const std::string& description) {
    // The UID root comes from a hash of the file name taken modulo 100000. The SOP instance, study
    // and series UIDs are that root with ".1", ".2" and ".3" appended.
    const std::string uid =
        "1.2.826.0.1.3680043.10.743.99." + std::to_string(std::hash<std::string>{}(name) % 100000);
    // Secondary-capture objects, each holding one patient and one study, described by the given
    // date, accession number, description and Study ID.
    return tbtest::MakeDicomFile(dir, name,
                                 "(0008,0016) UI [1.2.840.10008.5.1.4.1.1.7]\n"
                                 "(0008,0018) UI [" +
                                     uid +
                                     ".1]\n"
                                     "(0008,0020) DA [" +
                                     date +
                                     "]\n"
                                     "(0008,0030) TM [101500]\n"
                                     "(0008,0050) SH [" +
                                     accession +
                                     "]\n"
                                     "(0008,0060) CS [OT]\n"
                                     "(0008,0090) PN [Ref^Doc]\n"
                                     "(0008,1030) LO [" +
                                     description +
                                     "]\n"
                                     "(0010,0010) PN [" +
                                     patientName +
                                     "]\n"
                                     "(0010,0020) LO [" +
                                     patientId +
                                     "]\n"
                                     "(0010,0030) DA [19800512]\n"
                                     "(0010,0040) CS [F]\n"
                                     "(0020,000d) UI [" +
                                     uid +
                                     ".2]\n"
                                     "(0020,000e) UI [" +
                                     uid +
                                     ".3]\n"
                                     "(0020,0010) SH [" +
                                     studyId +
                                     "]\n"
                                     "(0020,0011) IS [1]\n"
                                     "(0020,0013) IS [1]\n");
}

int AssociationsIn(const std::string& log) {
    // Counts the "Association Received" lines in the peer's log. Searching again from one past
    // each match finds every later line, so the count says how many associations the archive
    // accepted.
    int n = 0;
    for (size_t at = log.find("Association Received"); at != std::string::npos;
         at = log.find("Association Received", at + 1))
        ++n;
    return n;
}

// An archive of three files with two patients: P1 with studies S1 and S2, P2 with S3.
class ArchiveTest : public SelectorTest {
  protected:
    void SetUp() override {
        SelectorTest::SetUp();
        files = {
            StudyFile(dir.Path(), "a.dcm", "Doe^Jane", "P1", "S1", "20240301", "ACC1", "Chest"),
            StudyFile(dir.Path(), "b.dcm", "Doe^Jane", "P1", "S2", "20240302", "ACC2", "Knee"),
            StudyFile(dir.Path(), "c.dcm", "Roe^Ann", "P2", "S3", "20240303", "ACC3", "Hand")};
        // Started with "-v"; AssociationsIn reads the associations from this peer's log.
        archive = tbtest::DcmtkPeer::StartQrScp("ARCHIVE", files, {"-v"});
        ASSERT_TRUE(archive);
    }
    // The archive's order of patients is not fixed, so tests find a row by its patient ID.
    int RowOf(const std::string& id) {
        for (size_t i = 0; i < rows.size(); ++i)
            if (rows[i]->fPatientData.ID_0010_0020 == id)
                return int(i);
        return -1;
    }
    tbtest::TempDir dir;
    std::vector<std::string> files;
    std::unique_ptr<tbtest::DcmtkPeer> archive;
};

TEST_F(ArchiveTest, PatientRootSelectionQueriesStudiesOnceAndCachesThem) {
    PointAt(archive->Port(), INFORMATION_MODEL_PATIENT_ROOT, "ARCHIVE");
    SearchAndWait();
    ASSERT_EQ(rows.size(), 2u);
    const int p1 = RowOf("P1");
    const int p2 = RowOf("P2");
    ASSERT_GE(p1, 0);
    ASSERT_GE(p2, 0);

    Select(p1);
    // Nothing listed before the answer, only the line that says it is asked.
    EXPECT_EQ(StudyListColumn(*studyList, 0),
              (std::vector<std::string>{kFetchingStudiesText.toStdString()}));
    EXPECT_EQ(TOrvanePatientSelectorListView::StudyItemCount(studyList.get()), 0);
    WaitIdle();
    auto ids = StudyListColumn(*studyList, 0);
    // Sorted because the archive's order of the two studies is not fixed.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"S1", "S2"}));
    ASSERT_TRUE(rows[size_t(p1)]->fStudies.has_value());
    ASSERT_EQ(rows[size_t(p1)]->fStudies->size(), 2u);
    // The list and the cache are in the same order, with all four columns.
    for (int i = 0; i < 2; ++i) {
        const TStudyData& s = (*rows[size_t(p1)]->fStudies)[size_t(i)].Study;
        EXPECT_EQ(StudyListColumn(*studyList, 0)[size_t(i)], s.ID_0020_0010);
        EXPECT_EQ(StudyListColumn(*studyList, 1)[size_t(i)], s.Description_0008_1030);
        EXPECT_EQ(StudyListColumn(*studyList, 2)[size_t(i)], s.Date_0008_0020);
        EXPECT_EQ(StudyListColumn(*studyList, 3)[size_t(i)], s.AccessionNumber_0008_0050);
    }
    // Selecting P1 cached nothing for P2.
    EXPECT_FALSE(rows[size_t(p2)]->fStudies.has_value());

    Select(p2);
    WaitIdle();
    EXPECT_EQ(StudyListColumn(*studyList, 0), (std::vector<std::string>{"S3"}));
    // The baseline for the check that the cached row queries nothing more.
    const int associations = AssociationsIn(archive->Log());

    events.clear();
    // P1 is cached now. Selecting it shows both studies at once, with no query, and the events are
    // "PCP".
    Select(p1);
    EXPECT_FALSE(view->Model()->IsQuerying());
    EXPECT_EQ(events, "PCP");
    EXPECT_EQ(studyList->topLevelItemCount(), 2);
    // A pause long enough for a query to reach the archive; the association count must stay the
    // same.
    Pump(300);
    EXPECT_EQ(AssociationsIn(archive->Log()), associations);
}

TEST_F(ArchiveTest, StudyRootGroupsStudiesUnderTheirPatient) {
    PointAt(archive->Port(), INFORMATION_MODEL_STUDY_ROOT, "ARCHIVE");
    SearchAndWait();
    ASSERT_EQ(rows.size(), 2u);
    // NumberOfItems counts the 3 study responses, while the responses are grouped into 2 patient
    // rows.
    EXPECT_EQ(view->NumberOfItems(), 3); // study responses, not rows
    const int p1 = RowOf("P1");
    ASSERT_GE(p1, 0);
    const int associations = AssociationsIn(archive->Log());
    // Study Root answers already carry the studies, so the selection fills the list at once. The
    // two selection events see 0 and then 2 items.
    Select(p1);
    EXPECT_EQ(studyList->topLevelItemCount(), 2);
    EXPECT_EQ(studiesAtSelection, (std::vector<int>{0, 2}));
    Pump(300);
    EXPECT_EQ(AssociationsIn(archive->Log()), associations);
}

// ---- Studies stay with the row that asked for them ----------------------------

class SlowStudiesTest : public SelectorTest {
  protected:
    void SetUp() override {
        SelectorTest::SetUp();
        tbtest::TestPeerConfig config;
        // A fast first peer gives the two patient rows.
        config.findResponses = {Response("Doe^John", "P1", "S1"), Response("Roe^Ann", "P2", "S2")};
        peer = std::make_unique<tbtest::TestPeer>(config);
        PointAt(peer->Port(), INFORMATION_MODEL_PATIENT_ROOT);
        SearchAndWait();
        ASSERT_EQ(rows.size(), 2u);
        // From now on every answer takes a while.
        slow = std::make_unique<tbtest::TestPeer>([] {
            tbtest::TestPeerConfig c;
            c.findResponses = {Response("Doe^John", "P1", "S1"), Response("Doe^John", "P1", "S9")};
            c.findDelayMs = 150;
            return c;
        }());
        PointAt(slow->Port(), INFORMATION_MODEL_PATIENT_ROOT);
    }
    std::unique_ptr<tbtest::TestPeer> peer;
    std::unique_ptr<tbtest::TestPeer> slow;
};

TEST_F(SlowStudiesTest, StudiesGoToTheAskingRowAndTheSelectedOneAsksAfterwards) {
    // Raw pointers to both rows, so the check does not depend on where the rows are in the list.
    TListViewData* asking = rows[0].get();
    TListViewData* other = rows[1].get();
    Select(0);
    ASSERT_TRUE(view->Model()->IsQuerying());
    // The second selection comes while the first study query runs, and the list already says that
    // its studies are being fetched.
    Select(1); // no second query while the first runs...
    EXPECT_EQ(StudyListColumn(*studyList, 0),
              (std::vector<std::string>{kFetchingStudiesText.toStdString()}))
        << "the list says the selected row's studies are on their way";
    // ...but it follows as soon as the first has ended.
    ASSERT_TRUE(tbtest::WaitUntil([&] { return slow->FindIdentifiers().size() == 2u; }, 15000));
    WaitIdle();
    ASSERT_TRUE(asking->fStudies.has_value());
    EXPECT_EQ(asking->fStudies->size(), 2u);
    // This peer answers with the first patient's studies only: they are
    // another patient's, so the second row lists none of them.
    ASSERT_TRUE(other->fStudies.has_value());
    EXPECT_TRUE(other->fStudies->empty());
    EXPECT_EQ(studyList->topLevelItemCount(), 0);
    // The count is still the patient search's 2; study answers do not change it.
    EXPECT_EQ(view->NumberOfItems(), 2);
}

TEST_F(SlowStudiesTest, StudiesOfARowThatIsGoneAreDropped) {
    Select(0);
    ASSERT_TRUE(view->Model()->IsQuerying());
    // A new result set replaces the rows while the study query runs.
    Deliver({Patient("Doe^John", "Doe John", "P1")}, INFORMATION_MODEL_PATIENT_ROOT);
    // Selecting the new row starts its own query after the old one; two C-FINDs in all.
    Select(0);
    ASSERT_TRUE(tbtest::WaitUntil([&] { return slow->FindIdentifiers().size() == 2u; }, 15000));
    WaitIdle();
    ASSERT_EQ(rows.size(), 1u);
    // The new row has only its own query's answer, not the old row's too.
    ASSERT_TRUE(rows[0]->fStudies.has_value());
    // Two studies, not four: the old row's answer was not added to the new row.
    EXPECT_EQ(rows[0]->fStudies->size(), 2u);
    EXPECT_EQ(StudyListColumn(*studyList, 0), (std::vector<std::string>{"S1", "S9"}));
}

TEST_F(SelectorTest, NoStudyQueryForEmptyOrWildcardIds) {
    tbtest::TestPeer peer;
    PointAt(peer.Port(), INFORMATION_MODEL_PATIENT_ROOT);
    // An empty ID, "*", "AB*" and "A?C" contain nothing or wildcards, and "P5" is a plain ID.
    Deliver({Patient("A", "A", ""), Patient("B", "B", "*"), Patient("C", "C", "AB*"),
             Patient("D", "D", "A?C"), Patient("E", "E", "P5")},
            INFORMATION_MODEL_PATIENT_ROOT);
    // None of the first four rows starts a study query, and each selection still signals twice.
    for (int row = 0; row < 4; ++row) {
        events.clear();
        Select(row);
        EXPECT_EQ(events, "PP") << row;
        EXPECT_FALSE(view->Model()->IsQuerying()) << row;
    }
    Select(4);
    EXPECT_TRUE(view->Model()->IsQuerying());
    WaitIdle();
    // Only the plain ID reached the peer, with one C-FIND.
    ASSERT_EQ(peer.FindIdentifiers().size(), 1u);
}

TEST_F(SelectorTest, PatientSelectedHandsTheRowsOwnRecord) {
    Deliver({Patient("A", "A", "")}, INFORMATION_MODEL_PATIENT_ROOT);
    // A second handler, connected after the fixture's own. Each handler gets a reference to the
    // row's record and appends "X".
    QObject::connect(view.get(), &TOrvanePatientSelectorListView::OnPatientSelected,
                     [](TPatientData& data) { data.Sex_0010_0040 += "X"; });
    Select(0);
    // The selection signals twice ("PP"), so the record gains two "X"s. This shows the handler
    // edits the row's own record, not a copy.
    EXPECT_EQ(rows[0]->fPatientData.Sex_0010_0040, "XX");
}

// ---- Queries still running --------------------------------------------------------------

TEST_F(SelectorTest, DestroyingTheSelectorEndsARunningQuery) {
    // The peer accepts the C-FIND and never answers, so the query runs until it is aborted.
    tbtest::TestPeerConfig config;
    config.findSilent = true;
    tbtest::TestPeer peer(config);
    PointAt(peer.Port(), INFORMATION_MODEL_PATIENT_ROOT);
    view->SetTimeout(60000); // only the abort can end the query in time
    view->Search();
    // The query has reached the peer before the selector is destroyed.
    ASSERT_TRUE(tbtest::WaitUntil([&] { return peer.FindIdentifiers().size() == 1; }, 10000));

    QElapsedTimer timer;
    timer.start();
    view.reset();
    // Destruction must end well within the 60 s time-out, so it must abort the query.
    EXPECT_LT(timer.elapsed(), 8000);
    // The destroyed selector released the host's rows.
    EXPECT_TRUE(rows.empty());
    // Nothing of the query may reach the freed selector afterwards.
    Pump(200);
    // The peer sees its association end, since the aborted worker closed it.
    EXPECT_TRUE(peer.WaitFor([&] { return peer.FinishedAssociations() == 1; }, 10000));
}

// A loopback port whose accept queue is full and never drained: a connect
// to it hangs until the connect time-out, like a destination whose network
// drops every packet.
class BlackHole {
  public:
    BlackHole() {
        // The listening socket; listen(0) makes the accept queue as short as the kernel allows.
        listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // Binding to port 0 lets the kernel pick a free port, which getsockname then reads back.
        // On failure port_ stays 0.
        if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            listen(listenFd_, 0) != 0 ||
            getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            ADD_FAILURE() << "BlackHole cannot listen";
            return;
        }
        port_ = ntohs(addr.sin_port);
        // Three non-blocking connects are meant to fill the tiny accept queue. Nothing ever
        // accepts them, so later connects are left pending.
        for (int i = 0; i < 3; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            (void)connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            fillers_.push_back(fd);
        }
    }
    ~BlackHole() {
        // Closing the fillers and the listener frees the port.
        for (int fd : fillers_)
            close(fd);
        if (listenFd_ >= 0)
            close(listenFd_);
    }
    BlackHole(const BlackHole&) = delete;
    BlackHole& operator=(const BlackHole&) = delete;
    int Port() const { return port_; }

    // Whether a further connect is still pending after a while, as it is
    // where the kernel drops connection requests to a full queue.
    bool Holds() const {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(uint16_t(port_));
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const bool pending = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
                             errno == EINPROGRESS && [fd] {
                                 pollfd pfd{fd, POLLOUT, 0};
                                 return poll(&pfd, 1, 300) == 0;
                             }();
        close(fd);
        return pending;
    }

  private:
    int listenFd_ = -1;
    int port_ = 0;
    std::vector<int> fillers_;
};

// Restores the process-wide connect time-out that a test shortened.
struct ConnectTimeout {
    // The network time-outs are set up first, then the dcmtk connect time-out is set to the
    // shorter value for this test.
    explicit ConnectTimeout(int seconds) {
        ConfigureNetworkTimeouts();
        dcmConnectionTimeout.set(seconds);
    }
    // Puts the process-wide connect time-out back to its usual value, so later tests are not
    // affected.
    ~ConnectTimeout() { dcmConnectionTimeout.set(kConnectTimeoutSeconds); }
};

TEST_F(SelectorTest, AnAbortedQueryThatEndsLateDoesNotReportOverTheNextSearch) {
    // Longer than the selector waits for an aborted worker, so the first
    // query is still connecting when the second search starts.
    constexpr int kConnectSeconds = 7;
    // The first query's connect lasts at least 1 s longer than the selector waits for an aborted
    // worker, so that wait must run out while the first query is still connecting.
    static_assert(kConnectSeconds * 1000 > TPatientSelectorModel::kAbortWaitMs + 1000);
    // Declared before the hole and the peer, so the usual time-out returns only after both are
    // gone.
    ConnectTimeout shortened(kConnectSeconds);
    BlackHole hole;
    // Some kernels refuse or accept such connects instead of leaving them pending; the test cannot
    // run there.
    if (!hole.Holds())
        GTEST_SKIP() << "this kernel does not leave connects to a full queue pending";
    // Measured from the first search, so the pump below can wait until the first query's connect
    // time-out has passed.
    QElapsedTimer sinceFirst;
    sinceFirst.start();
    PointAt(hole.Port(), INFORMATION_MODEL_PATIENT_ROOT);
    view->Search();
    Pump(300);
    // After 300 ms the first query is still connecting to the hole.
    ASSERT_TRUE(view->Model()->IsQuerying());

    tbtest::TestPeerConfig config;
    config.findResponses = {Response("Doe^John", "P1", "S1")};
    tbtest::TestPeer peer(config);
    PointAt(peer.Port(), INFORMATION_MODEL_PATIENT_ROOT);
    QElapsedTimer blocked;
    blocked.start();
    // The second search first waits about kAbortWaitMs for the aborted worker; at least that long,
    // less 100 ms of slack, must pass.
    SearchAndWait();
    ASSERT_GE(blocked.elapsed(), TPatientSelectorModel::kAbortWaitMs - 100)
        << "the first query should still have been connecting";
    // Only the second search's two completions have come so far.
    EXPECT_EQ(events, "CC");
    EXPECT_EQ(view->NumberOfItems(), 1);

    // The first query ends now, aborted; the host must still see the second
    // search's rows and count, not a late "nothing found".
    Pump(int(kConnectSeconds * 1000 + 1500 - sinceFirst.elapsed()));
    EXPECT_EQ(events, "CC");
    EXPECT_EQ(view->NumberOfItems(), 1);
    EXPECT_EQ(view->model()->rowCount(), 1);
}

TEST_F(SelectorTest, DestroyingTheSelectorWithAnAbortedQueryPending) {
    tbtest::TestPeerConfig config;
    config.findSilent = true;
    tbtest::TestPeer peer(config);
    PointAt(peer.Port(), INFORMATION_MODEL_PATIENT_ROOT);
    view->SetTimeout(60000); // only the abort can end the query in time
    view->Search();
    ASSERT_TRUE(tbtest::WaitUntil([&] { return peer.FindIdentifiers().size() == 1; }, 10000));
    // Existing comment covers this line.
    view->Search(); // aborts the first; its last message and the new start are queued
    // The selector is destroyed while those queued items are still pending.
    view.reset();
    // Lets the queued items be delivered; none may reach the destroyed selector.
    Pump(200);
    // The peer sees its one association end.
    EXPECT_TRUE(peer.WaitFor([&] { return peer.FinishedAssociations() == 1; }, 10000));
}

} // namespace
