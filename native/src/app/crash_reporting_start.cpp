#include "app/crash_reporting_start.h"

namespace framewell::app {

// The crash-report client is not part of this build yet; start-up calls this at the point
// where it must be set up, and this file is replaced when the client arrives.
void start_crash_reporting() {}

}  // namespace framewell::app
