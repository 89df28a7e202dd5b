#pragma once
// What a data set holds, as plain values that tests can compare as a whole.
#include "dicom/dcmtk.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctagkey.h>

#include <map>
#include <string>

namespace tbtest {

// Every top-level element of `ds` with all its values as DCMTK reads them
// ("\" between values); the order of the elements is not kept.
std::map<DcmTagKey, std::string> ElementValues(const TDcmDataSet& ds);

} // namespace tbtest
