// Releasing one entry of a description list with everything its record points to.
#pragma once

#include "VortanDataModel.h"

namespace VortanHelper {

// Releases the entry's record (nothing for a null record or an unknown type) and nulls Data.
void ReleaseDescription(sDataDescription& entry);

}  // namespace VortanHelper
