// The capture engine supervisor as the clock-in request sees it: a check, run just before
// the worker is clocked in, that recording can start on this machine. It completes without
// a result and cannot fail.
#pragma once

namespace framewell::screenpipe {

class RecordingReadiness {
 public:
  virtual ~RecordingReadiness() = default;
  virtual void check_recording_readiness() = 0;
};

// The check as it stands today: it has nothing to verify yet and returns at once.
class NoRecordingReadinessCheck final : public RecordingReadiness {
 public:
  void check_recording_readiness() override {}
};

}  // namespace framewell::screenpipe
