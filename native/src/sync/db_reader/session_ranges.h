// The recording session of a frame: the session whose input-event time range (its
// earliest to its latest event with a session id and a time) contains the frame's time,
// the one that started last where ranges overlap. The ranges are kept between reads and
// brought up to date from the events added since, so a read costs what the new events
// cost instead of what every recorded event costs.
//
// The kept ranges stand for the events as they are: they belong to one database file, and
// before they are used the events that hold each range's ends, and the newest event folded
// in, are looked up again; a session whose end event is gone is summed up anew, and when
// the newest event is gone (ids may then be handed out again) everything is.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sync/db_reader/sqlite.h"

namespace framewell::sync::db_reader::session_ranges {

// The session of each time (SQLite julian days; absent when the frame's time does not
// parse), in order. Nothing when the kept ranges cannot answer exactly (an event whose
// session id is not text, a statement that fails): the caller then asks SQLite for the
// whole aggregate. Run inside the caller's read transaction, so the events and the frames
// are of one moment.
std::optional<std::vector<std::optional<std::string>>> sessions_at(
    const sqlite::Connection& connection, const std::vector<std::optional<double>>& julian_days);

// Drops the kept ranges; the next read sums every event up again.
void forget();

}  // namespace framewell::sync::db_reader::session_ranges
