#pragma once
// One patient row of the patient selector: the row's own copy of the patient
// record and the cache of the patient's studies.
#include "dicom/DicomTypes.h"

#include <QString>

#include <memory>
#include <optional>
#include <vector>

class TListViewData {
  public:
    // An empty record and an empty (known, not absent) study list.
    TListViewData();
    virtual ~TListViewData();

    TListViewData(const TListViewData&) = delete;
    TListViewData& operator=(const TListViewData&) = delete;

    TPatientData PatientData() const { return fPatientData; }
    void SetPatientData(const TPatientData& data) { fPatientData = data; }
    void SetPatientData(TPatientData&& data) { fPatientData = std::move(data); }

    // The row's own cache: absent while the patient's studies have not been
    // fetched, otherwise the studies in the order they were listed.
    std::optional<TStudyList>& Studies() { return fStudies; }
    const std::optional<TStudyList>& Studies() const { return fStudies; }
    void SetStudies(std::optional<TStudyList> studies) { fStudies = std::move(studies); }

    // Read directly by the main window.
    TPatientData fPatientData;
    std::optional<TStudyList> fStudies;
    // Why the cached studies may not be all of the patient's (the query that
    // gave them ended early); empty when the cache is whole. Each of them is
    // still the archive's study, so a selected one is used as it is.
    QString fStudiesIncomplete;
};

// The row list: the host owns the container, the selector owns the rows.
// The list carries a token that dies with it, so a selector that outlives
// its list can tell and leaves it alone. A moved-to list has a token of its
// own.
class TListTree : public std::vector<std::unique_ptr<TListViewData>> {
  public:
    TListTree() = default;
    TListTree(TListTree&& other) noexcept : vector(std::move(other)) {}
    TListTree& operator=(TListTree&& other) noexcept {
        vector::operator=(std::move(other));
        return *this;
    }
    std::weak_ptr<const void> Lifetime() const { return fAlive; }

  private:
    std::shared_ptr<const int> fAlive = std::make_shared<const int>(0);
};

// Orders two rows by their raw patient names (the bytes as received),
// compared as unsigned bytes; a name sorts before every longer name that
// begins with it. Returns -1, 0 or 1.
int ComparePatientNames(const TListViewData* item1, const TListViewData* item2);

// A strict weak ordering over ComparePatientNames, for std::sort.
inline bool PatientNameLess(const std::unique_ptr<TListViewData>& a,
                            const std::unique_ptr<TListViewData>& b) {
    return ComparePatientNames(a.get(), b.get()) < 0;
}
