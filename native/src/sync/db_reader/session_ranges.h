// The recording session of a frame: the session whose input-event time range (its
// earliest to its latest event with a session id and a time) contains the frame's time,
// the one that started last where ranges overlap. The ranges are kept between reads and
// brought up to date from the events added since, so a read costs what the new events
// cost instead of what every recorded event costs.
//
// What the kept ranges notice, and what they cannot:
// - They belong to one database file, told by the descriptor SQLite reads through (not
//   by the path, which another file may have taken since the connection opened).
// - Events added since the last read are folded in.
// - A deleted event can only narrow a range, so every kept range covers at least its
//   session's true range. Before a range answers for a frame, the events that hold its two
//   ends are looked up again, and a range whose ends are gone or changed is summed up anew
//   from its session's events. Only the ranges that contain a frame's time are looked at,
//   so a read does not cost more with more sessions.
// - Everything is summed up again when the newest event folded in is gone or changed (ids
//   may then be handed out again), when events appear below the oldest one seen, or when
//   the file's modification time goes back (an older copy put back in place).
// - Nothing short of reading every event notices an event whose session or time was
//   changed in place, or events put back in the middle of the table. So every event is
//   read again once the ranges are RECOUNT_AFTER old: no answer comes from ranges summed
//   up more than RECOUNT_AFTER before the read (ten minutes, about one full count per ten
//   sync passes).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/time/clock.h"
#include "sqlite/connection.h"

namespace framewell::sync::db_reader::session_ranges {

// The longest the kept ranges answer without every event being read again.
inline constexpr std::chrono::minutes RECOUNT_AFTER{10};

// The ranges kept between reads, for one database file at a time. The program keeps one
// set for the capture database (program_ranges()); whoever needs a clock of its own or a
// fresh start, as a test or a benchmark does, keeps a set of its own and hands it to its
// reads.
class Ranges {
 public:
  // `clock` measures the age of the ranges; it must outlive them.
  explicit Ranges(base::Clock& clock = base::real_clock());
  ~Ranges();
  Ranges(const Ranges&) = delete;
  Ranges& operator=(const Ranges&) = delete;

 private:
  friend class Read;
  struct State;
  base::Clock& clock_;
  std::mutex mutex_;
  std::unique_ptr<State> state_;
};

// The ranges the program's reads of the capture database keep.
Ranges& program_ranges();

// One read of the kept ranges. Make it before the read transaction begins and keep it
// until that transaction ends: reads then use the kept ranges in the order of their
// snapshots, so the ranges never stand for a moment later than the snapshot that uses
// them.
class Read {
 public:
  explicit Read(Ranges& ranges = program_ranges());

  // The session of each time (SQLite julian days; absent when the frame's time does not
  // parse), in order. Nothing when the kept ranges cannot answer exactly (the answer is a
  // session id that is not valid text, which the plain statement reports as its failure;
  // a statement that fails; a database file that cannot be told for certain): the caller
  // then asks SQLite for the whole aggregate. Run inside the caller's read transaction,
  // so the events and the frames are of one moment.
  std::optional<std::vector<std::optional<std::string>>> sessions_at(
      const sqlite::Connection& connection, const std::vector<std::optional<double>>& julian_days);

  // Logs that this read leaves the sessions to the full statement, and why; a reason is
  // logged once, not again at every read it stays. sessions_at reports its own.
  void fall_back(std::string reason);

 private:
  Ranges& ranges_;
  std::unique_lock<std::mutex> lock_;
};

}  // namespace framewell::sync::db_reader::session_ranges
