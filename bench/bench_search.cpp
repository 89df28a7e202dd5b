// The search page with a large answer: the main window searches a test peer
// holding 50,000 patients (Study Root, one study each) through "&Search",
// and a 5 ms timer measures the longest stall of the user-interface thread
// from the click to the last message. Then the costs of the page's own
// handlers on that list: a patient picked, a study picked, "Clear".
//   tallowbrook-bench-search [--entries N] [--runs N]
#include "app/SearchPage.h"
#include "app/SelectPatientForm.h"
#include "app/SettingsKeys.h"
#include "bench/BenchSupport.h"
#include "bench/StallMeter.h"
#include "query/OrvanePatientSelectorListView.h"
#include "tests/support/Peers.h"
#include "tests/support/QtTestSupport.h"
#include "tests/test_settings_support.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Every failure ends the whole bench with exit status 1, after one line on stderr.
[[noreturn]] void Fail(const std::string& why) {
    std::fprintf(stderr, "bench_search: %s\n", why.c_str());
    std::exit(1);
}

// One run's figures: the search's wall time in seconds, the longest user-interface stall and the
// three handler costs in milliseconds, and the rows the list shows after the search.
struct Figures {
    double searchSeconds = 0;
    double stallMs = 0;
    double selectMs = 0;
    double studyMs = 0;
    double clearMs = 0;
    int rows = 0;
};

double MsSince(const QElapsedTimer& t) {
    return double(t.nsecsElapsed()) / 1e6;
}

// Clicks "&Search", waits for the answer, then times three handlers one after another on the full
// list; "Clear" comes last, so the next run starts from an empty page and searches the peer
// afresh.
Figures Run(TSelectPatient& w) {
    Figures f;
    TSearchPage& page = *w.TabSheet1;
    TOrvanePatientSelectorListView& list = *w.OrvanePatientSelectorListView1();
    bench::StallMeter stalls;
    QElapsedTimer total;
    total.start();
    stalls.Start();
    page.SBSearch->click();
    // The wait ends only when the busy cursor is gone and the model is no longer querying, or
    // after 300000 ms (five minutes).
    const bool ended = tbtest::WaitUntil(
        [&] { return QApplication::overrideCursor() == nullptr && !list.Model()->IsQuerying(); },
        300000);
    f.searchSeconds = MsSince(total) / 1000;
    // The stall meter is read before the failure check, so its figure covers exactly the span from
    // the click to the end of the wait.
    f.stallMs = stalls.StopMs();
    if (!ended)
        Fail("the search did not end");
    f.rows = list.Model()->DisplayedCount();
    // Handles whatever the search left queued, so none of it is counted in the selection's time.
    QCoreApplication::processEvents();

    // A row near the end of the list, picked as a click picks it.
    QElapsedTimer t;
    t.start();
    // The last displayed row, for example row 49999 of 50000, is selected as a click would select
    // it, replacing any earlier selection.
    list.selectionModel()->select(list.model()->index(f.rows - 1, 0),
                                  QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    f.selectMs = MsSince(t);
    // Lets anything queued by the selection run before the study list is looked at.
    QCoreApplication::processEvents();
    // With no study listed, the study time stays 0.
    if (page.ListView1->topLevelItemCount() > 0) {
        t.restart();
        page.ListView1->topLevelItem(0)->setSelected(true);
        f.studyMs = MsSince(t);
    }
    t.restart();
    page.SBClear->click();
    f.clearMs = MsSince(t);
    return f;
}

} // namespace

int main(int argc, char** argv) {
    int entries = 50000;
    int runs = 3;
    // Options come in flag and value pairs; a flag left without a value at the end is not read,
    // and a value that is not a number gives 0, which the check below rejects.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const int value = std::atoi(argv[i + 1]);
        if (flag == "--entries")
            entries = value;
        else if (flag == "--runs")
            runs = value;
        else
            Fail("unknown option " + flag);
    }
    if (entries < 1 || runs < 1)
        Fail("--entries and --runs take positive numbers");
    tbtest::Application("tallowbrook-bench-search");

    tbtest::TestPeerConfig config;
    config.findResponses.reserve(size_t(entries));
    // One answer per patient, with {n} filled in by Fill: entry 7 becomes Patient7^Search with ID
    // SP7, accession ACC7 and study S7.
    for (int i = 0; i < entries; ++i) {
        const std::string n = std::to_string(i);
        config.findResponses.push_back(
            tbtest::Fill("(0008,0005) CS [ISO_IR 100]\n(0008,0020) DA [20240301]\n"
                         "(0008,0050) SH [ACC{n}]\n(0008,1030) LO [Letters]\n"
                         "(0010,0010) PN [Patient{n}^Search]\n(0010,0020) LO [SP{n}]\n"
                         "(0010,0030) DA [19800512]\n(0010,0040) CS [F]\n"
                         "(0020,000d) UI [1.2.826.0.1.3680043.10.743.8.{n}]\n"
                         "(0020,0010) SH [S{n}]\n",
                         {{"n", n}}));
    }
    tbtest::TestPeer peer(config);

    tbtest::TempDir dir;
    // No scanner: the bench needs none.
    tbtest::TempDir sane;
    // A dll.conf holding only a comment names no SANE back-end, so none is loaded.
    std::ofstream(sane.File("dll.conf")) << "# no backend\n";
    setenv("SANE_CONFIG_DIR", sane.Path().c_str(), 1);
    SetSettingsApplicationFolder(QString::fromStdString(dir.Path()));
    // Row 1 is the test peer as a Study Root query peer on its own port; row 2 is a storage entry
    // on port 1.
    tbtest::WriteBytes(dir.File("Tallowbrook.ini"),
                       "[DicomOptions]\r\nStringGrid1_RowCount=3\r\nLETimeout_Text=60\r\n"
                       "DOCBUseCurrentData_Checked=FALSE\r\n"
                       "Cell_0_0=Description\r\nCell_0_1=Host\r\nCell_0_2=Port\r\n"
                       "Cell_0_3=AE Title\r\nCell_0_4=Type\r\n"
                       "Cell_1_0=Bench\r\nCell_1_1=127.0.0.1\r\nCell_1_2=" +
                           std::to_string(peer.Port()) +
                           "\r\nCell_1_3=TESTPEER\r\nCell_1_4=Query - StudyRoot\r\n"
                           "Cell_2_0=Archive\r\nCell_2_1=127.0.0.1\r\nCell_2_2=1\r\n"
                           "Cell_2_3=ARCHIVE\r\nCell_2_4=Storage\r\n");
    TSelectPatient::SetMessageHook([](const QString& text) {
        std::fprintf(stderr, "bench_search: message: %s\n", text.toStdString().c_str());
    });
    // Made only after the settings folder and the hook are set, so the window reads this ini.
    TSelectPatient window;
    window.show();
    QCoreApplication::processEvents();

    std::vector<double> seconds, stalls, selects, studies, clears;
    int rows = 0;
    for (int run = 1; run <= runs; ++run) {
        const Figures f = Run(window);
        std::printf("search: run %d rows=%d search_s=%.3f ui_stall_ms=%.1f select_ms=%.2f "
                    "study_ms=%.2f clear_ms=%.2f\n",
                    run, f.rows, f.searchSeconds, f.stallMs, f.selectMs, f.studyMs, f.clearMs);
        std::fflush(stdout);
        // The row count kept for the summary and the exit status is the last run's.
        rows = f.rows;
        seconds.push_back(f.searchSeconds);
        stalls.push_back(f.stallMs);
        selects.push_back(f.selectMs);
        studies.push_back(f.studyMs);
        clears.push_back(f.clearMs);
    }
    std::printf("search: entries=%d rows=%d median search_s=%.3f ui_stall_ms=%.1f select_ms=%.2f "
                "study_ms=%.2f clear_ms=%.2f\n",
                entries, rows, bench::Median(seconds), bench::Median(stalls),
                bench::Median(selects), bench::Median(studies), bench::Median(clears));
    TSelectPatient::SetMessageHook({});
    SetSettingsApplicationFolder({});
    // Succeeds only if every entry came back as a row, for example 50000 rows for 50000 entries.
    return rows == entries ? 0 : 1;
}
