// The C-FIND response handlers fed with arbitrary data sets, as a peer could
// send them. Input: one byte that picks the transfer syntax, the information
// model and the query level, then the encoded data set.
#include "query/QueryRetrieveCallbacks.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcistrmb.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

// DCMTK allocates an element's declared length before it reads the value;
// a huge length is a refused allocation (DCMTK asks with nothrow), not an
// out-of-memory crash of the fuzzer.
extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1:max_allocation_size_mb=32";
}

namespace {

std::unique_ptr<TDcmDataSet> Parse(const uint8_t* data, size_t size, E_TransferSyntax xfer) {
    DcmInputBufferStream stream;
    stream.setBuffer(data, offile_off_t(size));
    stream.setEos();
    auto dataset = std::make_unique<DcmDataset>();
    dataset->transferInit();
    // Whatever was read before a parse error is still a data set to handle.
    (void)dataset->read(stream, xfer, EGL_noChange, 4096);
    dataset->transferEnd();
    return std::make_unique<TDcmDataSet>(std::move(dataset));
}

using Handler = void (*)(TQueryRetrieveData*, T_DIMSE_C_FindRQ*, int, T_DIMSE_C_FindRSP*,
                         TDcmDataSet&);

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 65536)
        return 0;
    const uint8_t selector = data[0];
    static const E_TransferSyntax kXfers[] = {EXS_LittleEndianImplicit, EXS_LittleEndianExplicit,
                                              EXS_BigEndianExplicit};
    auto identifiers = Parse(data + 1, size - 1, kXfers[selector % 3]);

    TQueryRetrieveData job;
    job.InformationModel = INFORMATION_MODEL((selector / 3) % 3);
    job.QueryLevel = QUERY_LEVEL((selector / 9) % 3);
    const Handler handler = job.QueryLevel == QUERY_LEVEL_PATIENT ? &FindPatientCallback
                            : job.QueryLevel == QUERY_LEVEL_STUDY ? &FindStudyCallback
                                                                  : &FindSeriesCallback;
    T_DIMSE_C_FindRQ request{};
    T_DIMSE_C_FindRSP response{};
    response.DataSetType = DIMSE_DATASET_PRESENT;
    // Twice, so that Study Root groups the second response under the first.
    handler(&job, &request, 1, &response, *identifiers);
    handler(&job, &request, 2, &response, *identifiers);
    response.DataSetType = DIMSE_DATASET_NULL;
    handler(&job, &request, 3, &response, *identifiers);

    // No response is lost or counted twice.
    const bool counts = !(job.QueryLevel == QUERY_LEVEL_STUDY &&
                          job.InformationModel == INFORMATION_MODEL_MODALITY_WORKLIST);
    if (job.NumberOfResults != (counts ? 2 : 0))
        std::abort();
    size_t studies = 0;
    for (const auto& p : job.Results.Patients)
        studies += p.Studies ? p.Studies->size() : 0;
    if (job.Results.Patients.size() > 2 || studies > 2)
        std::abort();
    return 0;
}
