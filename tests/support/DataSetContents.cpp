/*
 * Reads each top-level element of a data set by position and keeps its whole multi-valued string
 * under its tag.
 */
#include "tests/support/DataSetContents.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcelem.h>

namespace tbtest {

std::map<DcmTagKey, std::string> ElementValues(const TDcmDataSet& ds) {
    std::map<DcmTagKey, std::string> out;
    DcmDataset& d = ds.DataSet();
    for (unsigned long i = 0; i < d.card(); ++i) {
        DcmElement* e = d.getElement(i);
        OFString v;
        e->getOFStringArray(v);
        out[e->getTag()] = v.c_str();
    }
    return out;
}

} // namespace tbtest
