// Constants shared by every subsystem.
#pragma once

namespace korvane {

// The missing-value code: the single-precision -1e-37 widened to double, as stored in the
// data array and compared everywhere.
inline constexpr float MISSINGVALUE = -1e-37f;
inline constexpr double MISSINGVALUE8 = static_cast<double>(MISSINGVALUE);

// Where messages about faults the user cannot mend send the job.
inline constexpr const char* kSupportAddress = "support@korvane.org";

}  // namespace korvane
