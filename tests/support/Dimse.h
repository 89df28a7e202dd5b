#pragma once
// DIMSE answers the test peers give, built the same way wherever a test
// plays the storage side of an association.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmnet/dimse.h>

#include <cstdint>

namespace tbtest {

// The C-STORE-RSP to `request` with `status`, naming the same SOP class and
// instance as the request did.
T_DIMSE_C_StoreRSP StoreResponse(const T_DIMSE_C_StoreRQ& request, uint16_t status);

} // namespace tbtest
