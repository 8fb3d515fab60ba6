/*
 * Checks the cloud log sink in two ways: its free functions through tables of cases, and its write
 * calls through what they leave behind. The fixture puts a real sink over a temporary failure
 * folder and an in-memory queue channel that no thread empties. An accepted record therefore shows
 * up where a test can read it: as a queued event, as a file in the folder, or in the dropped
 * counter. The sink and the test share one CloudLogs, so a test can also read the sequence
 * counter, lower the file limit, add a secret or close the channel.
 */
#include "cloud_logs/sink.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/files/fs.h"
#include "base/ids.h"
#include "cloud_logs/failure_file.h"
#include "support/temp_home.h"

namespace framewell::cloud_logs {
namespace {

using observability::Level;
namespace stdfs = std::filesystem;

// The target rules differ by kind. Own targets match by prefix, so the bare "framewell_poc_lib"
// passes as well as a longer path, and Debug is the lowest level taken. The engine's target must
// match in full: "screenpipe_sidecar::inner" is refused even at Error, and Debug is already too
// low for the engine.
TEST(SinkAcceptance, OwnRecordsToDebugEngineLinesToInfoNothingElse) {
  struct Case {
    const char* target;
    Level level;
    bool accepted;
  };
  const Case cases[] = {
      {"framewell_poc_lib::sync::engine", Level::Error, true},
      {"framewell_poc_lib::sync::engine", Level::Debug, true},
      {"framewell_poc_lib::sync::engine", Level::Trace, false},
      {"framewell_poc_lib", Level::Info, true},
      {"screenpipe_sidecar", Level::Info, true},
      {"screenpipe_sidecar", Level::Debug, false},
      {"screenpipe_sidecar::inner", Level::Error, false},
      {"recorder_log_delivery", Level::Error, false},
      {"recorder_workspace_poll", Level::Info, false},
      {"hyper::client", Level::Error, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + std::string(observability::level_name(c.level)));
    EXPECT_EQ(accepts(c.target, c.level), c.accepted);
  }
}

// One engine line and the reading expected of it. For a dropped line only `dropped` is compared,
// so the level and failure_context of such a row carry no weight.
struct EngineCase {
  const char* name;
  std::string message;
  bool dropped;
  Level level;  // when not dropped
  bool failure_context;
};

// The start of a line in which the engine passes on capture-library output. Its own level is INFO,
// so the row that appends "[obs:200]" and expects Warn shows that the inner marker outranks the
// outer level.
const std::string kRelay =
    "[stderr] 2026-03-01T10:00:00Z INFO "
    "screenpipe_engine::hd_recorder::windows::sidecar::supervisor: libobs host stderr: ";

const EngineCase kEngineCases[] = {
    {"the stream name, a blank and only blanks", "[stdout]    ", true, Level::Info, false},
    {"the stream name alone is unreadable", "[stdout]", false, Level::Info, true},
    {"a timed line at INFO is sent", "[stdout] 2026-03-01T10:00:00.5+02:00 INFO started", false,
     Level::Info, false},
    {"the level in any letter case", "[stderr] 2026-03-01T10:00:00Z warn low disk", false,
     Level::Warn, false},
    {"colour codes are ignored when reading",
     "[stderr] \x1b[2m2026-03-01T10:00:00Z\x1b[0m \x1b[31mERROR\x1b[0m boom", false, Level::Error,
     false},
    {"a timed line at DEBUG is dropped", "[stdout] 2026-03-01T10:00:00Z DEBUG x", true,
     Level::Debug, false},
    {"a timed line at TRACE is dropped", "[stdout] 2026-03-01T10:00:00Z trace x", true,
     Level::Trace, false},
    {"the content-dedup line is dropped",
     "[stdout] 2026-03-01T10:00:00Z INFO screenpipe_engine::event_driven_capture: content "
     "dedup: skipping capture for monitor 1",
     true, Level::Info, false},
    {"OFF is no level", "[stdout] 2026-03-01T10:00:00Z OFF x", false, Level::Info, true},
    {"a line without a time is unreadable", "[stdout] hello world", false, Level::Info, true},
    {"another stream name is unreadable", "[other] 2026-03-01T10:00:00Z INFO x", false, Level::Info,
     true},
    {"[obs:200] is a warning", "[stderr] [obs:200] encoder lagging", false, Level::Warn, false},
    {"[obs:100] is an error", "[stderr] [obs:100] failed", false, Level::Error, false},
    {"[obs:300] is info", "[stderr] [obs:300] ok", false, Level::Info, false},
    {"[obs:400] is dropped", "[stderr] [obs:400] detail", true, Level::Debug, false},
    {"[obs-crash] is an error", "[stderr] [obs-crash] segfault", false, Level::Error, false},
    {"any other [obs token is unreadable", "[stderr] [obs:999] ?", false, Level::Info, true},
    {"a relayed capture-library warning", kRelay + "[obs:200] dropped frames", false, Level::Warn,
     false},
    {"a relayed line without a marker takes the line's level", kRelay + "plain text", false,
     Level::Info, false},
    {"no-break spaces split tokens too", "[stdout]\u00A02026-03-01T10:00:00Z\u3000ERROR x", false,
     Level::Error, false},
};

TEST(EngineLines, ReadTheirOwnLevel) {
  for (const auto& c : kEngineCases) {
    SCOPED_TRACE(c.name);
    // The record level is Info for every row, so a Warn or Error result can only come from the
    // text of the line.
    EngineLine line = read_engine_line(c.message, Level::Info);
    EXPECT_EQ(line.dropped, c.dropped);
    if (!c.dropped) {
      EXPECT_EQ(line.level, c.level);
      EXPECT_EQ(line.failure_context, c.failure_context);
    }
  }
}

// The parts joined again must equal the text, so nothing is lost at a cut. In the two-byte case
// the limit falls between the two bytes of the last character: the first part stops at 32,767 and
// the whole character moves to the second. 70,000 bytes leave 70,000 - 2 * 32,768 = 4,464 for the
// third part.
TEST(SplitMessage, PartsEndOnCharacterBoundaries) {
  const std::string a32768(32'768, 'a');
  const std::string e_acute = "\u00E9";  // two bytes
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::size_t> sizes;
  };
  const Case cases[] = {
      {"empty", "", {0}},
      {"exactly 32,768 bytes", a32768, {32'768}},
      {"32,769 one-byte characters", a32768 + "a", {32'768, 1}},
      {"the mark inside a two-byte character", std::string(32'767, 'a') + e_acute, {32'767, 2}},
      {"three parts", std::string(70'000, 'b'), {32'768, 32'768, 4'464}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parts = split_message(c.text);
    std::vector<std::size_t> sizes;
    std::string joined;
    for (auto part : parts) {
      sizes.push_back(part.size());
      joined += part;
    }
    EXPECT_EQ(sizes, c.sizes);
    EXPECT_EQ(joined, c.text);
  }
}

// Fraction digits come in groups of three, so 120 milliseconds give ".120" with its trailing zero
// and 5 microseconds give ".000005". A whole second has neither digits nor a point.
TEST(EventTimestamp, AsManyFractionDigitsAsTheTimeNeeds) {
  using namespace std::chrono;
  const auto second = system_clock::time_point(seconds(1'767'225'600));  // 2026-01-01
  EXPECT_EQ(event_timestamp(second), "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(event_timestamp(second + milliseconds(120)), "2026-01-01T00:00:00.120+00:00");
  EXPECT_EQ(event_timestamp(second + microseconds(5)), "2026-01-01T00:00:00.000005+00:00");
  EXPECT_EQ(event_timestamp(second + nanoseconds(7)), "2026-01-01T00:00:00.000000007+00:00");
}

// A sink over a real failure folder and a channel nobody serves, so a test sees exactly
// what the sink hands on.
class SinkTest : public support::TempHomeTest {
 protected:
  // The folder has to exist before the sink writes; a later test removes it to make the durable
  // write fail. The last CloudLogs argument is the dropped counter, which starts at zero for each
  // test.
  void SetUp() override {
    failure_dir_ = home() / "cloud-logs.failures";
    stdfs::create_directories(failure_dir_);
    logs_ = std::make_shared<CloudLogs>(failure_dir_, "run-1",
                                        std::make_shared<QueueChannel>(QUEUE_COMMAND_CAPACITY),
                                        std::make_shared<std::atomic<std::uint64_t>>(0));
    sink_ = std::make_unique<Sink>(logs_);
  }

  // Empties the channel, so a second call returns only what was added in between. std::get throws
  // if a command is anything but an Append, which fails the test.
  std::vector<QueueCommand::Append> queued() {
    std::vector<QueueCommand::Append> out;
    while (auto command = logs_->commands->try_receive())
      out.push_back(std::get<QueueCommand::Append>(std::move(command->command)));
    return out;
  }

  // Lists every entry of the folder whatever its name, so rejected files and stray files count
  // too. The order is unspecified.
  std::vector<stdfs::path> failure_files() const {
    std::vector<stdfs::path> files;
    for (const auto& entry : stdfs::directory_iterator(failure_dir_)) files.push_back(entry.path());
    return files;
  }

  stdfs::path failure_dir_;
  std::shared_ptr<CloudLogs> logs_;
  std::unique_ptr<Sink> sink_;
};

TEST_F(SinkTest, AnInfoRecordBecomesOneQueuedEventWithSixteenKeys) {
  Scope scope{"user-1", "https://w.example", "session-1", std::nullopt};
  // write takes no scope argument; the sink picks up the one that `scoped` sets while the lambda
  // runs.
  scoped(scope, [&] { sink_->write("framewell_poc_lib::sync", Level::Info, "pass done"); });

  auto events = queued();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].scope, scope);
  const auto& event = events[0].event;
  // Two of the sixteen keys, line_id and timestamp, are not checked by value here; the test of a
  // long record compares them between its parts.
  EXPECT_EQ(event.size(), 16u);
  EXPECT_EQ(event["app_run_id"], "run-1");
  EXPECT_EQ(event["app_version"], "11.4.0");
  EXPECT_EQ(event["failure_context"], false);
  EXPECT_EQ(event["level"], "INFO");
  EXPECT_EQ(event["message"], "pass done");
  // The scope has no operation, yet the key is present with a null value, so the number of keys
  // does not depend on the scope.
  EXPECT_EQ(event["operation_id"], nullptr);
  EXPECT_EQ(event["os"], "macos");
  EXPECT_EQ(event["part"], 0);
  EXPECT_EQ(event["parts"], 1);
  EXPECT_EQ(event["recording_session_id"], "session-1");
  EXPECT_EQ(event["sequence"], 0);
  EXPECT_EQ(event["target"], "framewell_poc_lib::sync");
  EXPECT_EQ(event["user_id"], "user-1");
  EXPECT_EQ(event["event_id"].get<std::string>().size(), 36u);
  EXPECT_TRUE(failure_files().empty());
  // Keys are written in ascending byte order.
  EXPECT_TRUE(json::dump_compact(event).starts_with(R"({"app_run_id":"run-1","app_version")"));
}

TEST_F(SinkTest, AnErrorLeavesAnOwnerOnlyFailureFileWithTheRedactedMessage) {
  // A secret no generated id or time can spell (those are hex digits and numbers), so its
  // absence from the whole file says the message was redacted.
  sink_->write("framewell_poc_lib::commands", Level::Error, "authorization: Bearer xyz");

  // An event that was stored durably is not offered to the queue as well.
  EXPECT_TRUE(queued().empty());
  auto files = failure_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].extension(), ".json");
  struct stat info {};
  ASSERT_EQ(::stat(files[0].c_str(), &info), 0);
  // The mask takes the file type bits out of st_mode. 0600 lets the owner read and write and gives
  // nobody else access.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  auto text = fs::read_file(files[0]);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("xyz"), std::string::npos) << *text;
  auto failure = parse_pending_failure(*text);
  ASSERT_TRUE(failure) << failure.error();
  // Both words after the key are masked, the scheme as well as the token.
  EXPECT_EQ(failure->event["message"], "authorization: [REDACTED] [REDACTED]");
  EXPECT_EQ(failure->event["level"], "ERROR");
  EXPECT_EQ(files[0].stem().string(), failure->event["event_id"]);
  // No scope was set around this write, so the user id is null and the endpoint is empty text.
  EXPECT_TRUE(text->starts_with(R"({"scope":{"user_id":null,"endpoint":"")"));
}

// Each record is refused for a different reason: a level that is too low, a target that is not
// taken even for a warning, and an engine line whose own text says DEBUG although the record is
// Info.
TEST_F(SinkTest, RecordsTheSinkDoesNotTakeLeaveNoTrace) {
  sink_->write("framewell_poc_lib::sync", Level::Trace, "t");
  sink_->write("recorder_log_delivery", Level::Warn, "Cloud logs pending: x");
  sink_->write("screenpipe_sidecar", Level::Info, "[stdout] 2026-03-01T10:00:00Z DEBUG x");
  EXPECT_TRUE(queued().empty());
  EXPECT_TRUE(failure_files().empty());
  // Refusal comes before a sequence number is taken, so the next accepted event would still get 0.
  EXPECT_EQ(logs_->sequence.load(), 0u);
}

// Three records of the same Info level part ways by their text. The warning and the unreadable
// "[stdout]" go to the failure folder, and only the readable INFO line reaches the queue.
TEST_F(SinkTest, EngineLinesGoOutAtTheirOwnLevel) {
  sink_->write("screenpipe_sidecar", Level::Info, "[stderr] [obs:200] encoder lagging");
  sink_->write("screenpipe_sidecar", Level::Info, "[stdout]");
  sink_->write("screenpipe_sidecar", Level::Info, "[stdout] 2026-03-01T10:00:00Z INFO ok");

  auto events = queued();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event["level"], "INFO");
  auto files = failure_files();
  ASSERT_EQ(files.size(), 2u);
  std::vector<std::pair<std::string, bool>> durable;
  for (const auto& file : files) {
    auto failure = parse_pending_failure(*fs::read_file(file));
    ASSERT_TRUE(failure);
    durable.emplace_back(failure->event["level"], failure->event["failure_context"]);
  }
  // The directory lists its files in no fixed order, so the pairs are sorted before they are
  // compared.
  std::sort(durable.begin(), durable.end());
  EXPECT_EQ(durable, (std::vector<std::pair<std::string, bool>>{{"INFO", true}, {"WARN", false}}));
}

TEST_F(SinkTest, ALongRecordIsSentInPartsThatShareItsLineAndTime) {
  // One byte over the limit, so the parts hold 32,768 bytes and 1 byte.
  sink_->write("framewell_poc_lib::sync", Level::Debug, std::string(32'769, 'x'));
  auto events = queued();
  ASSERT_EQ(events.size(), 2u);
  for (std::size_t part = 0; part < 2; ++part) {
    const auto& event = events[part].event;
    EXPECT_EQ(event["part"], part);
    EXPECT_EQ(event["parts"], 2);
    // The sequence counts events, not records: the two parts take 0 and 1.
    EXPECT_EQ(event["sequence"], part);
    EXPECT_EQ(event["line_id"], events[0].event["line_id"]);
    EXPECT_EQ(event["timestamp"], events[0].event["timestamp"]);
  }
  EXPECT_NE(events[0].event["event_id"], events[1].event["event_id"]);
  EXPECT_EQ(events[0].event["message"].get<std::string>().size(), 32'768u);
  EXPECT_EQ(events[1].event["message"], "x");
}

// The password is recognisable only beside its key, so the fields must be joined to the message
// before redaction. "rows=100" comes through unchanged.
TEST_F(SinkTest, FieldsFollowTheMessageAndAreRedactedWithIt) {
  const LogField fields[] = {{"rows", "100"}, {"password", "hunter2"}};
  sink_->write("framewell_poc_lib::sync", Level::Info, "sent", fields);
  auto events = queued();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event["message"], "sent rows=100 password=[REDACTED]");
}

TEST_F(SinkTest, AFullOrClosedChannelCountsTheEventAsDropped) {
  // Nobody receives, so the first QUEUE_COMMAND_CAPACITY events fill the channel and the two after
  // them are counted as dropped.
  for (std::size_t i = 0; i < QUEUE_COMMAND_CAPACITY + 2; ++i)
    sink_->write("framewell_poc_lib::sync", Level::Info, "x");
  EXPECT_EQ(logs_->commands->size(), QUEUE_COMMAND_CAPACITY);
  EXPECT_EQ(logs_->dropped->load(), 2u);
  logs_->commands->close();
  // A closed channel is handled like a full one: write returns normally and the count goes from 2
  // to 3.
  sink_->write("framewell_poc_lib::sync", Level::Info, "x");
  EXPECT_EQ(logs_->dropped->load(), 3u);
}

TEST_F(SinkTest, TheFailureFolderKeepsItsNewestFilesOfEachKindAndCountsTheLostEvents) {
  // Four files left from earlier, an hour apart, while nobody signed in to take them.
  const auto now = stdfs::file_time_type::clock::now();
  std::vector<stdfs::path> earlier;
  for (int hours = 4; hours >= 1; --hours) {
    Scope scope{"user-1", "https://w.example", std::nullopt, std::nullopt};
    json::Json event = {{"event_id", ids::new_uuid_v4()}, {"level", "WARN"}};
    ASSERT_TRUE(persist_failure(failure_dir_, scope, event));
    // persist_failure names the file after the event id, so the path can be rebuilt from the
    // event.
    earlier.push_back(failure_dir_ / (event["event_id"].get<std::string>() + ".json"));
    stdfs::last_write_time(earlier.back(), now - std::chrono::hours(hours));
  }
  // Five events the queue set aside, older than all of those: they never leave by
  // themselves, and they must not push out an event that can still be delivered.
  std::vector<stdfs::path> rejected;
  // Hours 9 down to 5 give queued-1 to queued-5, oldest first, so rejected[0] is the first that
  // has to go.
  for (int hours = 9; hours >= 5; --hours) {
    rejected.push_back(failure_dir_ / fmt::format("queued-{}.rejected", 10 - hours));
    std::ofstream(rejected.back()) << R"({"event_id":"not-a-uuid"})";
    stdfs::last_write_time(rejected.back(), now - std::chrono::hours(hours));
  }
  std::ofstream(failure_dir_ / "notes.txt") << "not a failure file";
  // The limit holds for each kind on its own: three pending files and three rejected ones may
  // stay.
  logs_->failure_file_limit = 3;

  // This write brings the pending files to five. The ones aged four and three hours go, while
  // those aged two hours and one hour stay beside the new one. Of the rejected files the two
  // oldest, aged nine and eight hours, go.
  sink_->write("framewell_poc_lib::sync", Level::Error, "disk full");
  // Only the events still to be delivered count as lost here.
  EXPECT_EQ(logs_->dropped->load(), 2u);
  EXPECT_FALSE(stdfs::exists(earlier[0]));
  EXPECT_FALSE(stdfs::exists(earlier[1]));
  EXPECT_TRUE(stdfs::exists(earlier[2]));
  EXPECT_TRUE(stdfs::exists(earlier[3]));
  EXPECT_FALSE(stdfs::exists(rejected[0]));
  EXPECT_FALSE(stdfs::exists(rejected[1]));
  for (std::size_t kept = 2; kept < rejected.size(); ++kept)
    EXPECT_TRUE(stdfs::exists(rejected[kept])) << rejected[kept];
  EXPECT_TRUE(stdfs::exists(failure_dir_ / "notes.txt"));
  // Three failure files, three rejected files and the note.
  EXPECT_EQ(failure_files().size(), 7u);
  EXPECT_TRUE(queued().empty());
}

TEST_F(SinkTest, AnErrorThatCannotBeWrittenDurablyStillReachesTheQueue) {
  // Without the folder no durable write can succeed. 40,000 bytes make parts of 32,768 and 7,232,
  // and each part falls back to the queue.
  stdfs::remove_all(failure_dir_);
  testing::internal::CaptureStderr();
  sink_->write("framewell_poc_lib::sync", Level::Error, std::string(40'000, 'e'));
  std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(queued().size(), 2u);
  // One line per part.
  std::size_t lines = 0;
  for (std::size_t at = printed.find("FAILURE LOG NOT DURABLE: "); at != std::string::npos;
       at = printed.find("FAILURE LOG NOT DURABLE: ", at + 1))
    ++lines;
  EXPECT_EQ(lines, 2u);
}

TEST_F(SinkTest, ARememberedSecretIsMaskedBeforeThePatterns) {
  // The remembered text is the whole link, and the whole link is replaced by a single mark. If a
  // pattern changed part of it first, the exact text would no longer be there to find.
  logs_->secrets.value.push_back("https://h.example/?k=v12345");
  sink_->write("framewell_poc_lib::sync", Level::Info, "link https://h.example/?k=v12345");
  auto events = queued();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event["message"], "link [REDACTED]");
}

}  // namespace
}  // namespace framewell::cloud_logs
