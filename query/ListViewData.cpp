#include "query/ListViewData.h"

#include <cstring>

TListViewData::TListViewData() : fStudies(TStudyList{}) {}

TListViewData::~TListViewData() = default;

int ComparePatientNames(const TListViewData* item1, const TListViewData* item2) {
    const std::string& a = item1->fPatientData.Name_0010_0010;
    const std::string& b = item2->fPatientData.Name_0010_0010;
    // memcmp compares as unsigned char, so bytes above 0x7F sort after ASCII
    // whatever the signedness of char is.
    const size_t common = a.size() < b.size() ? a.size() : b.size();
    const int byBytes = common ? std::memcmp(a.data(), b.data(), common) : 0;
    if (byBytes != 0)
        return byBytes < 0 ? -1 : 1;
    if (a.size() == b.size())
        return 0;
    return a.size() < b.size() ? -1 : 1;
}
