#pragma once
// The settings dialog: query and storage destinations with their check by
// C-ECHO, the general DICOM values, default values and descriptions, the
// user-interface and query options, and the scanner settings.
//
// The settings live in the dialog's controls: the main window and its pages
// read the public controls and the two destination lists directly, and apply
// them after every close of the dialog, whichever button closed it.
#include <QColor>
#include <QDialog>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <set>

class QCheckBox;
class QGroupBox;
class QLineEdit;
class QListWidget;
class QPainter;
class QPushButton;
class QStyleOptionViewItem;
class QTabWidget;
class TRadioGroup;
class TStringGrid;

namespace platform {
class ScannerSession;
}

// Removes one row of the grid: the rows below move up and the row count
// shrinks by one. False (nothing removed) for the header row, a row outside
// the grid, or when two destinations or fewer are left.
bool DeleteRow(TStringGrid* grid, int row);

class TDicomOptions : public QDialog {
    Q_OBJECT
  public:
    // scanner: the session the main window owns and shares with the Scan
    // page; it must outlive the dialog. May be null (no scanner support).
    // Reads the settings file at once (creation).
    explicit TDicomOptions(platform::ScannerSession* scanner, QWidget* parent = nullptr);
    ~TDicomOptions() override;

    // Reads the settings file into the dialog again; the main window calls it
    // right after creating the dialog, and every showing runs it.
    void InitializeForm();

    // What the dialog tells the operator in a message box. Tests replace it;
    // an empty hook restores the message box.
    using MessageHook = std::function<void(const QString& text)>;
    static void SetMessageHook(MessageHook hook);

    // Rows that the last "Verify" found unreachable.
    const std::set<int>& OffLineDestinations() const { return offLineDestinations_; }
    // True while a "Verify" is still checking rows.
    bool VerifyRunning() const;
    // The text of a row marked unreachable while it is selected.
    static QColor SelectedOffLineColor() { return QColor(255, 205, 205); }
    // How many destinations the grid shows without scrolling.
    static constexpr int kGridRowsShown = 5;

    // ---- Frame -----------------------------------------------------------
    QTabWidget* PageControl1 = nullptr;
    QWidget* TabSheet1 = nullptr;    // "Dicom"
    QWidget* TabSheet2 = nullptr;    // "General"
    QWidget* tsScanner = nullptr;    // "Scanner"
    QPushButton* DOBSave = nullptr;  // "Ok"
    QPushButton* DOBClose = nullptr; // "Cancel"
    // The current storage destination (host, port, called AE title); never
    // shown.
    QLineEdit* LEStorageHost = nullptr;
    QLineEdit* LEStoragePort = nullptr;
    QLineEdit* LEStorageAET = nullptr;

    // ---- Destinations ("Dicom" page) ---------------------------------------
    QGroupBox* GBDestinations = nullptr;
    TStringGrid* StringGrid1 = nullptr;
    QLineEdit* LEDescription = nullptr;
    QLineEdit* LEHostname = nullptr;
    QLineEdit* LEPort = nullptr;
    QLineEdit* LEAET = nullptr;
    TRadioGroup* RadioGroup1 = nullptr;
    QPushButton* BAddDestination = nullptr;
    QPushButton* BRemoveDestination = nullptr;
    QPushButton* BVerifyDestination = nullptr;
    // Descriptions of the query and of the storage destinations, in grid
    // order.
    QStringList Q_destinations;
    QStringList S_destinations;

    // ---- General DICOM, default values, conversion ("Dicom" page) ----------
    QLineEdit* LECallingAET = nullptr;
    QLineEdit* LETimeout = nullptr;
    QLineEdit* LEPollInterval = nullptr;
    QCheckBox* DOCBInstitutionName = nullptr;
    QLineEdit* LEInstitutionName = nullptr;
    QCheckBox* DOCBStationName = nullptr;
    QLineEdit* LEStationName = nullptr;
    QCheckBox* DOCBUseStudyDate = nullptr;
    QCheckBox* DOCBUseSPSStartDate = nullptr;
    QCheckBox* DOCBUseCurrentData = nullptr;
    QCheckBox* DOCBUseMWLModality = nullptr;

    // ---- "General" page -----------------------------------------------------
    QListWidget* LBDefaultStudyDescription = nullptr;
    QLineEdit* EDefStudyDescription = nullptr;
    QPushButton* Button1 = nullptr;
    QPushButton* BDelDefaultStudyDescription = nullptr;
    QListWidget* LBDefaultSeriesDescription = nullptr;
    QLineEdit* EDefSeriesDescription = nullptr;
    QPushButton* Button3 = nullptr;
    QPushButton* Button4 = nullptr;
    QCheckBox* DOCBAddNewPatients = nullptr;
    QCheckBox* DOCBSaveQueries = nullptr;
    QCheckBox* DOCBAppenStar = nullptr;
    QCheckBox* DOCBAllCaps = nullptr;
    // The "Storage Options" group is never shown.
    QGroupBox* GBStorageOptions = nullptr;
    QCheckBox* DOCBStoreText = nullptr;
    QCheckBox* DOCBImportSourceDoc = nullptr;
    TRadioGroup* StorageTypeRB = nullptr;

    // ---- "Scanner" page -----------------------------------------------------
    QLineEdit* OSourceName = nullptr;
    QPushButton* SelectSourceButton = nullptr;
    TRadioGroup* DocumentType = nullptr;
    TRadioGroup* DocumentColor = nullptr;
    TRadioGroup* RGSettingsSource = nullptr;
    QGroupBox* gbScannerParameters = nullptr;
    QCheckBox* cbAutoDeskew = nullptr;
    QCheckBox* cbAutoBorderDetection = nullptr;
    QCheckBox* cbAutoBright = nullptr;
    QCheckBox* cbAutoRotate = nullptr;
    QCheckBox* cbFeederEnabled = nullptr;
    QCheckBox* cbAutoFeed = nullptr;
    QCheckBox* cbDuplex = nullptr;

    // Draws the text of a destination cell: red for a row the last "Verify"
    // found unreachable, black otherwise.
    void StringGrid1DrawCell(QPainter* painter, const QStyleOptionViewItem& option, int ACol,
                             int ARow, const QString& text);

  public slots:
    void DOBSaveClick();
    void DOBCloseClick();
    void StringGrid1Click();
    void LEDescriptionChange();
    void LEHostnameChange();
    void LEPortChange();
    void LEAETChange();
    void RadioGroup1Click();
    void BAddDestinationClick();
    void BRemoveDestinationClick();
    void BVerifyDestinationClick();

    void DOCBInstitutionNameClick();
    void DOCBStationNameClick();
    void Button1Click();
    void Button3Click();
    void BDelDefaultStudyDescriptionClick();
    void Button4Click();
    void LBDefaultStudyDescriptionClick();
    void LBDefaultSeriesDescriptionClick();
    void EDefStudyDescriptionChange();
    void EDefSeriesDescriptionChange();
    void RGSettingsSourceClick();
    void SelectSourceButtonClick();
    void SetVisibilityOfCheckboxes(bool Value);
    void UpdateDialogWithScannerAbilities();
    void StorageTypeRBClick();

    // "Cancel", the close box and Escape: every value goes back to what the
    // settings file gave at this showing, then the dialog closes.
    void reject() override;

  signals:
    // A "Verify" has checked its last row.
    void VerifyFinished();

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    struct Persistence;
    struct Verification;
    struct Snapshot;

    void FormCreate();
    void FormShow();
    void FormDestroy();

    void BuildWindow();
    void BuildDicomPage();
    void BuildGeneralPage();
    void BuildScannerPage();
    void ConnectHandlers();

    void ReadCells();
    void WriteCells();
    void RebuildDestinationLists();
    void DropMarksBeyondGrid();
    void CopyEditToCell(int col, const QLineEdit* edit);
    void RenameSelectedItem(QListWidget* list, const QLineEdit* edit);
    void CopySelectedItem(QListWidget* list, QLineEdit* edit);
    void RemoveSelectedItem(QListWidget* list);
    void ShowMessage(const QString& text);
    void TakeSnapshot();
    void RestoreSnapshot();
    void VerifyResult(int row, bool online, unsigned generation);

    platform::ScannerSession* scanner_;
    std::unique_ptr<Persistence> persistence_;
    std::shared_ptr<Verification> verification_;
    std::unique_ptr<Snapshot> snapshot_;
    std::set<int> offLineDestinations_;
    // Grows with every change of the grid's rows, so a "Verify" result
    // that arrives after its row moved is dropped.
    unsigned rowsGeneration_ = 0;
    // An "Ok" put the cells into the settings document but could not write
    // the file.
    bool cellsUnsaved_ = false;
    // "Verify" had the focus when its check started.
    bool verifyHadFocus_ = false;
};
