// The main window's search page: criteria, selection and saved queries.
#include "app/SelectPatientForm.h"

void TSelectPatient::ConnectSearchPage() {
}
