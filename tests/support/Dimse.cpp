/*
 * Builds the C-STORE-RSP that test peers send when they play the storage side.
 */
#include "tests/support/Dimse.h"

namespace tbtest {

T_DIMSE_C_StoreRSP StoreResponse(const T_DIMSE_C_StoreRQ& request, uint16_t status) {
    T_DIMSE_C_StoreRSP response{};
    response.MessageIDBeingRespondedTo = request.MessageID;
    response.DimseStatus = status;
    // No data set follows this response. strlcpy cuts the UIDs to the field size, and the opts
    // bits mark both affected UIDs as present.
    response.DataSetType = DIMSE_DATASET_NULL;
    OFStandard::strlcpy(response.AffectedSOPClassUID, request.AffectedSOPClassUID,
                        sizeof response.AffectedSOPClassUID);
    OFStandard::strlcpy(response.AffectedSOPInstanceUID, request.AffectedSOPInstanceUID,
                        sizeof response.AffectedSOPInstanceUID);
    response.opts = O_STORE_AFFECTEDSOPCLASSUID | O_STORE_AFFECTEDSOPINSTANCEUID;
    return response;
}

} // namespace tbtest
