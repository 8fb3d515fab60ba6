// Words a capture problem for the worker, and names the capture runtime for the settings page.
import type { RecorderControllerState } from "../hooks/useRecorderController";
import { HARDWARE_ENCODER_DIAGNOSTIC } from "./errors";
import type { ScreenpipeHdCaptureHealth } from "./native-records";

const GENERIC_ISSUE = "Velto Workspace is not working as expected.";

export function getRecorderHealthIssue(
  recorder: Pick<RecorderControllerState, "error" | "isRunning" | "isStarting" | "healthDetail">,
): string | null {
  if (recorder.error !== null) return recorder.error.trim() || GENERIC_ISSUE;
  if (!recorder.isRunning && !recorder.isStarting) return null;
  const detail = recorder.healthDetail;
  if (detail?.status === "unreachable") return "Velto Workspace's local service is unavailable.";
  const hd = detail?.hd_capture;
  if (hd?.software_encoder_approval_required === true) return HARDWARE_ENCODER_DIAGNOSTIC;
  if (hd?.degraded === true) {
    const lines = [hd.last_error, detail?.message, detail?.verbose_instructions]
      .map((text) => (text ?? "").trim())
      .filter((text, index, all) => text !== "" && all.indexOf(text) === index);
    return lines.length > 0 ? lines.join("\n") : GENERIC_ISSUE;
  }
  return null;
}

export function getCaptureRuntimeLabel(
  hd: Pick<ScreenpipeHdCaptureHealth, "software_encoder_approval_required" | "encoder" | "hardware_encoder" | "texture_path">,
): string {
  if (hd.software_encoder_approval_required === true) return "Hardware unavailable";
  if (!hd.encoder) return "Initializing";
  if (hd.hardware_encoder === true) {
    const path = hd.texture_path === true ? "GPU texture" : hd.texture_path === false ? "Host-memory path" : "Capture path pending";
    return `Hardware \u00b7 ${path} \u00b7 ${hd.encoder}`;
  }
  if (hd.hardware_encoder === false) return `Software \u00b7 CPU \u00b7 ${hd.encoder}`;
  return `Detected \u00b7 ${hd.encoder}`;
}
