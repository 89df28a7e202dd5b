/*
 * Maps each information model to the name the settings file stores and back; a name's position in
 * kModelNames is its enum value.
 */
#include "dicom/DicomTypes.h"

#include <array>

namespace {
constexpr std::array<std::string_view, 3> kModelNames = {
    "INFORMATION_MODEL_PATIENT_ROOT",
    "INFORMATION_MODEL_STUDY_ROOT",
    "INFORMATION_MODEL_MODALITY_WORKLIST",
};
}

std::string_view InformationModelName(INFORMATION_MODEL model) {
    // A value past the table gives an empty name.
    return model < kModelNames.size() ? kModelNames[model] : std::string_view();
}

std::optional<INFORMATION_MODEL> InformationModelFromName(std::string_view name) {
    // Matching is exact and case-sensitive; an unknown name gives nullopt.
    for (size_t i = 0; i < kModelNames.size(); ++i)
        if (kModelNames[i] == name)
            return INFORMATION_MODEL(i);
    return std::nullopt;
}
