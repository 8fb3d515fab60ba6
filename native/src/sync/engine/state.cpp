#include "sync/engine/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/files/fs.h"
#include "base/files/state_file.h"
#include "base/files/write_durably.h"
#include "base/text/strings.h"
#include "base/text/utf8.h"
#include "observability/log.h"

namespace framewell::sync::state {

LoadDiagnosticsCell LAST_LOAD_DIAGNOSTICS;

namespace {

using json::Json;
using types::MirrorCursorState;
using types::MirrorFailedRow;
using types::MirrorRowKey;

constexpr std::string_view SCREENPIPE_FOLDER = ".screenpipe";
constexpr std::string_view STATE_FILE_NAME = "velto-sync-state.json";
constexpr std::string_view APP_DATA_FOLDER = "velto-framewell";
// Records older than this may carry "ui_events" mirror progress from before input events
// were mirrored through checkpoints; that progress no longer means anything.
constexpr std::uint32_t CHECKPOINTED_UI_EVENTS_VERSION = 3;
constexpr std::string_view STATE_LOG_TARGET = "framewell_poc_lib::sync::state";

Result<void> require_utf8(const std::string& content) {
  if (!utf8::is_valid(content)) return fail("stream did not contain valid UTF-8");
  return {};
}

// The durable file that was there at the last load but could not be read: it holds the
// only record of this installation's progress, so nothing may be written over it, and a
// pass run from a default record would start everything again under a new machine id.
struct HeldStateFile {
  std::filesystem::path path;
  std::string reason;
};

std::mutex held_mutex;
std::optional<HeldStateFile> held_state_file;

void hold(std::optional<HeldStateFile> held) {
  std::lock_guard lock(held_mutex);
  held_state_file = std::move(held);
}

std::optional<HeldStateFile> held() {
  std::lock_guard lock(held_mutex);
  return held_state_file;
}

// A JSON integer (no fraction, no exponent) as the 64-bit value it denotes, if it fits.
std::optional<std::int64_t> signed_integer(const Json& value) {
  if (value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::uint64_t> non_negative_integer(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

// Each field is taken on its own: a bad value costs that field, never the record. The
// keys whose value was there but not taken as written are noted, so that the load can keep
// the file that held them aside before anything is saved over it.
class FieldDecoder {
 public:
  explicit FieldDecoder(const Json& object) : object_(object) {}

  const Json* find(std::string_view name) const {
    auto it = object_.find(name);
    return it == object_.end() ? nullptr : &*it;
  }

  void cursor(std::string_view name, std::int64_t& field) {
    const Json* value = find(name);
    if (value == nullptr) return;
    auto number = signed_integer(*value);
    if (!number || *number < 0) unread(name, *value);
    if (number) field = *number < 0 ? 0 : *number;
  }

  void counter(std::string_view name, std::uint64_t& field) {
    const Json* value = find(name);
    if (value == nullptr) return;
    if (auto number = non_negative_integer(*value)) {
      field = *number;
    } else {
      unread(name, *value);
    }
  }

  // Version and retention days keep the low 32 bits of any unsigned 64-bit integer.
  std::optional<std::uint32_t> low_32_bits(std::string_view name) {
    const Json* value = find(name);
    if (value == nullptr) return std::nullopt;
    auto number = non_negative_integer(*value);
    if (!number || *number > std::numeric_limits<std::uint32_t>::max()) unread(name, *value);
    if (!number) return std::nullopt;
    return static_cast<std::uint32_t>(*number);
  }

  void text(std::string_view name, std::optional<std::string>& field) {
    const Json* value = find(name);
    if (value == nullptr) return;
    if (value->is_string()) {
      field = value->get<std::string>();
    } else {
      unread(name, *value);
    }
  }

  template <typename Entry>
  void map(std::string_view name, std::unordered_map<std::string, Entry>& field,
           Result<Entry> (*read_entry)(const Json&)) {
    const Json* value = find(name);
    if (value == nullptr) return;
    // One entry that does not read costs the whole map: a half-read map could make
    // mirroring skip or resend rows in ways that are hard to see.
    auto map = types::read_map<Entry>(*value, read_entry);
    if (map) {
      field = std::move(*map);
    } else {
      unread(name, *value);
    }
  }

  // A value present but not taken as written. Null says nothing, so nothing is lost.
  void unread(std::string_view name, const Json& value) {
    if (!value.is_null()) unread_.emplace_back(name);
  }

  std::vector<std::string> take_unread() { return std::move(unread_); }

 private:
  const Json& object_;
  std::vector<std::string> unread_;
};

Result<std::vector<MirrorFailedRow>> read_failed_row_list(const Json& value) {
  return types::read_list<MirrorFailedRow>(value, types::read_mirror_failed_row);
}

Result<std::vector<MirrorRowKey>> read_row_key_list(const Json& value) {
  return types::read_list<MirrorRowKey>(value, types::read_mirror_row_key);
}

void migrate(PersistedSyncState& state, std::uint32_t decoded_version) {
  // Unversioned records stored "off, 30 days" as their default; that default was never a
  // user's choice, so it becomes today's default.
  if (decoded_version <= 1 && !state.cleanup_enabled && state.cleanup_retention_days == 30) {
    state.cleanup_enabled = true;
    state.cleanup_retention_days = 0;
  }
  if (decoded_version < CHECKPOINTED_UI_EVENTS_VERSION) {
    state.mirror_cursors.erase("ui_events");
    state.mirror_synced_row_keys.erase("ui_events");
  }
  state.schema_version = std::max(decoded_version, types::SYNC_STATE_SCHEMA_VERSION);
}

std::string joined_errors(const std::optional<std::string>& durable_error,
                          const std::string& legacy_error) {
  if (!durable_error) return legacy_error;
  return fmt::format("{} | {}", *durable_error, legacy_error);
}

}  // namespace

Result<std::filesystem::path> sync_state_path() {
  auto home = fs::home_dir();
  if (!home) return fail("Could not determine home directory");
  return *home / SCREENPIPE_FOLDER / STATE_FILE_NAME;
}

Result<PersistedSyncState> decode_state_value(const Json& value,
                                              std::vector<std::string>* unread_keys) {
  if (!value.is_object()) return fail("Sync state payload is not a JSON object");
  FieldDecoder fields(value);
  PersistedSyncState state;

  std::uint32_t version = fields.low_32_bits("schema_version").value_or(1);
  state.schema_version = version;
  if (const Json* machine_id = fields.find("machine_id")) {
    auto trimmed = machine_id->is_string()
                       ? strings::trim(machine_id->get_ref<const std::string&>())
                       : std::string_view();
    if (!trimmed.empty()) {
      state.machine_id = std::string(trimmed);
    } else {
      fields.unread("machine_id", *machine_id);
    }
  }
  fields.text("supabase_device_id", state.supabase_device_id);
  fields.text("sync_user_id", state.sync_user_id);
  fields.text("workspace_url", state.workspace_url);
  fields.text("local_db_fingerprint", state.local_db_fingerprint);
  fields.cursor("last_synced_frames_id", state.last_synced_frames_id);
  fields.cursor("last_synced_ocr_frame_id", state.last_synced_ocr_frame_id);
  fields.cursor("last_synced_transcriptions_id", state.last_synced_transcriptions_id);
  fields.cursor("last_synced_frame_text_id", state.last_synced_frame_text_id);
  fields.cursor("last_synced_video_chunk_metadata_id", state.last_synced_video_chunk_metadata_id);
  fields.cursor("last_synced_speakers_id", state.last_synced_speakers_id);
  fields.cursor("last_synced_meetings_id", state.last_synced_meetings_id);
  fields.counter("recording_uploads_synced", state.recording_uploads_synced);
  fields.counter("recording_uploads_pending", state.recording_uploads_pending);
  fields.counter("recording_upload_pending_bytes", state.recording_upload_pending_bytes);
  fields.counter("recording_upload_uploaded_bytes", state.recording_upload_uploaded_bytes);
  fields.text("last_media_upload_error", state.last_media_upload_error);
  fields.counter("image_uploads_synced", state.image_uploads_synced);
  fields.counter("image_uploads_pending", state.image_uploads_pending);
  fields.counter("image_upload_pending_bytes", state.image_upload_pending_bytes);
  fields.counter("image_upload_uploaded_bytes", state.image_upload_uploaded_bytes);
  fields.text("last_image_upload_error", state.last_image_upload_error);
  fields.map<MirrorCursorState>("mirror_cursors", state.mirror_cursors,
                                types::read_mirror_cursor_state);
  fields.map<std::vector<MirrorFailedRow>>("mirror_failed_rows", state.mirror_failed_rows,
                                           read_failed_row_list);
  fields.map<std::vector<MirrorRowKey>>("mirror_synced_row_keys", state.mirror_synced_row_keys,
                                        read_row_key_list);
  fields.counter("mirror_rows_synced", state.mirror_rows_synced);
  fields.text("last_sync_at", state.last_sync_at);
  if (const Json* enabled = fields.find("cleanup_enabled")) {
    if (enabled->is_boolean()) {
      state.cleanup_enabled = enabled->get<bool>();
    } else {
      fields.unread("cleanup_enabled", *enabled);
    }
  }
  state.cleanup_retention_days = fields.low_32_bits("cleanup_retention_days").value_or(0);

  if (unread_keys != nullptr) {
    *unread_keys = fields.take_unread();
    // A key this version does not know, as a newer release may add, would not be written back.
    const auto known = types::to_json_value(PersistedSyncState{});
    for (const auto& [key, entry] : value.items()) {
      if (!known.contains(key)) unread_keys->push_back(key);
    }
  }
  migrate(state, version);
  return state;
}

Result<void> write_state_file(const std::filesystem::path& path, const PersistedSyncState& state) {
  if (auto kept = held(); kept && kept->path == path) return fail(kept->reason);
  if (path.has_parent_path()) {
    auto directory = path.parent_path();
    // Owner-only whatever the umask: the engine's folder holds what was captured.
    if (auto made = fs::create_owner_only_dirs(directory); !made) {
      return fail("Failed to create sync state directory {}: {}", directory.string(), made.error());
    }
  }
  std::string bytes = json::dump_pretty(to_json_value(state));
  // Crash-safe: a torn file would make the next start fall back to an older or a default
  // state, resend everything under a new machine id and forget failed mirror rows.
  if (auto written = write_durably(path, bytes); !written) {
    return fail("Failed to write sync state file {}: {}", path.string(), written.error());
  }
  return {};
}

Result<void> save(const PersistedSyncState& state) {
  auto path = sync_state_path();
  if (!path) return fail(std::move(path.error()));
  return write_state_file(*path, state);
}

Result<std::optional<Json>> read_app_data_store(std::string_view store_name, std::string_view key) {
  auto config = fs::config_dir();
  if (!config) return fail(std::move(config.error()));
  auto path = *config / APP_DATA_FOLDER / store_name;
  auto text = fs::read_state_file_if_present(path);
  if (!text) return fail("Failed to read {}: {}", path.string(), text.error());
  if (!*text) return std::optional<Json>{};  // a store never written
  if (auto utf8 = require_utf8(**text); !utf8)
    return fail("Failed to read {}: {}", path.string(), utf8.error());
  // A key given twice has no one value to migrate.
  auto document = json::parse_strict(**text);
  if (!document) return fail("Failed to parse {}: {}", path.string(), document.error());
  if (!document->is_object()) {
    return fail("Failed to parse {}: {}", path.string(), json::invalid_type(*document, "a map"));
  }
  auto entry = document->find(key);
  if (entry == document->end()) return std::optional<Json>{};
  return std::optional<Json>{*entry};
}

PersistedSyncState load(const LegacyStoreReader& legacy_store) {
  hold(std::nullopt);
  auto resolved = sync_state_path();
  if (!resolved) {
    LoadDiagnostics diagnostics;
    diagnostics.last_load_error = "Could not resolve durable sync state path";
    set_last_load_diagnostics(std::move(diagnostics));
    return PersistedSyncState{};
  }
  const auto& path = *resolved;
  LoadDiagnostics diagnostics;
  diagnostics.state_file_path = path.string();
  std::optional<std::string> durable_error;

  // A file that is there but unusable is never written over. One that cannot be read at all
  // is held: neither the legacy entry nor a default record may take its place, and sync
  // waits. One that reads but does not parse, or holds values this version cannot take, is
  // kept aside intact and sync goes on without it: its progress cannot be resumed by this
  // version anyway, and a stopped sync would cost the user more than a fresh start.
  const auto hold_path = [&](const std::string& error, const std::string& reason) {
    diagnostics.loaded_from = "default";
    diagnostics.last_load_error = error;
    hold(HeldStateFile{path, fmt::format("Sync state file {} {}; it is kept as it is and sync "
                                         "waits for a restart",
                                         path.string(), reason)});
    set_last_load_diagnostics(std::move(diagnostics));
    return PersistedSyncState{};
  };
  const auto held_because = [&](const std::string& cause) {
    return hold_path(fmt::format("Failed to read sync state file {}: {}", path.string(), cause),
                     fmt::format("could not be read at start ({})", cause));
  };
  // The file that was read: only that one is moved aside, never one a save put there since.
  fs::FileIdentity was_read;
  // Moves the file aside and gives the error naming where it went; nothing when it stayed.
  const auto keep_aside = [&](std::string_view why,
                              const std::string& error) -> std::optional<std::string> {
    auto kept = fs::keep_aside(path, why, was_read);
    if (!kept) {
      observability::log_warn(STATE_LOG_TARGET, "{}; {}", error, kept.error());
      return std::nullopt;
    }
    std::string named = fmt::format("{} (the file is kept as {})", error, kept->string());
    observability::log_warn(STATE_LOG_TARGET, "{}", named);
    return named;
  };
  // The file grows with the mirror's history, so no size refuses it.
  auto text = fs::read_state_file_if_present(path, fs::STATE_FILE_NO_SIZE_LIMIT, &was_read);
  if (!text) return held_because(text.error());
  if (*text) {
    std::string error;
    std::vector<std::string> unread;
    std::optional<PersistedSyncState> state;
    try {
      // A key given twice is a value this version cannot take: which of the two the writer
      // meant is unknown, and the next save would lose the other, so the file goes aside.
      auto document = json::parse_strict(**text);
      if (auto utf8 = require_utf8(**text); !utf8) {
        error = fmt::format("Failed to read sync state file {}: {}", path.string(), utf8.error());
      } else if (!document) {
        error =
            fmt::format("Failed to parse sync state file {}: {}", path.string(), document.error());
      } else if (auto decoded = decode_state_value(*document, &unread); !decoded) {
        error = decoded.error();
      } else {
        state = std::move(*decoded);
      }
    } catch (const std::bad_alloc&) {
      return held_because("too large to hold in memory");
    }
    if (state && unread.empty()) {
      diagnostics.loaded_from = "durable_file";
      set_last_load_diagnostics(std::move(diagnostics));
      return std::move(*state);
    }
    if (state) {
      // The values that did read are used; the file keeps the rest for a version that knows
      // them.
      error = fmt::format("Sync state file {} holds values this version cannot read: {}",
                          path.string(), fmt::join(unread, ", "));
      auto named = keep_aside("unknown-values", error);
      if (!named) {
        return hold_path(error,
                         "holds values this version cannot read and could not be moved "
                         "aside");
      }
      diagnostics.loaded_from = "durable_file";
      diagnostics.last_load_error = std::move(*named);
      set_last_load_diagnostics(std::move(diagnostics));
      return std::move(*state);
    }
    durable_error = keep_aside("unparsable", error);
    if (!durable_error) {
      return hold_path(error, "does not parse and could not be moved aside");
    }
  }

  std::string legacy_error;
  auto entry = legacy_store(LEGACY_STORE_NAME, LEGACY_STATE_KEY);
  if (!entry) {
    legacy_error = fmt::format("Failed to open legacy sync store: {}", entry.error());
  } else if (!entry->has_value()) {
    diagnostics.last_load_error = durable_error;
    set_last_load_diagnostics(std::move(diagnostics));
    return PersistedSyncState{};
  } else if (auto state = decode_state_value(**entry); !state) {
    legacy_error = fmt::format("Failed to decode legacy sync state payload: {}", state.error());
  } else {
    auto written = write_state_file(path, *state);
    diagnostics.loaded_from = "legacy_store";
    diagnostics.migrated_from_legacy = written.has_value();
    if (!written) diagnostics.migration_error = written.error();
    diagnostics.last_load_error = durable_error;
    set_last_load_diagnostics(std::move(diagnostics));
    return std::move(*state);
  }

  diagnostics.last_load_error = joined_errors(durable_error, legacy_error);
  set_last_load_diagnostics(std::move(diagnostics));
  return PersistedSyncState{};
}

std::optional<std::string> held_state_file_error() {
  auto kept = held();
  auto path = sync_state_path();
  if (!kept || !path || kept->path != *path) return std::nullopt;
  return std::move(kept->reason);
}

LoadDiagnostics LoadDiagnosticsCell::get() const {
  std::lock_guard lock(mutex_);
  return diagnostics_;
}

void LoadDiagnosticsCell::set(LoadDiagnostics diagnostics) {
  std::lock_guard lock(mutex_);
  diagnostics_ = std::move(diagnostics);
}

LoadDiagnostics get_last_load_diagnostics() {
  return LAST_LOAD_DIAGNOSTICS.get();
}

void set_last_load_diagnostics(LoadDiagnostics diagnostics) {
  LAST_LOAD_DIAGNOSTICS.set(std::move(diagnostics));
}

}  // namespace framewell::sync::state
