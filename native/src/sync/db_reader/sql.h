// Pieces of SQL that name a column of the capture database only when the engine's schema
// has it. A column that an engine version lacks (or spells differently) becomes a value
// derived from other tables where one can be, else the literal NULL, so the statements
// built from these pieces always prepare and a missing column simply reads as NULL.
//
// Every candidate is probed with `has_column`; a probe that fails counts as an absent
// column. Names are compile-time identifiers, so no outside text reaches the SQL.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "sqlite/connection.h"

namespace framewell::sync::db_reader {

enum class SqlType { Integer, Real, Text };
enum class Aggregate { Min, Max };

std::string_view sql_type_name(SqlType type);  // "INTEGER", "REAL", "TEXT"

// "CAST(<first present column> AS <type>)", or "NULL".
std::string column_expr_or_null(const sqlite::Connection& connection, sqlite::Identifier table,
                                std::initializer_list<sqlite::Identifier> candidates, SqlType type);

// "CAST(<alias>.<first present column> AS <type>)", or "NULL".
std::string aliased_column_expr_or_null(const sqlite::Connection& connection,
                                        sqlite::Identifier table, sqlite::Identifier alias,
                                        std::initializer_list<sqlite::Identifier> candidates,
                                        SqlType type);

// A REAL column of `video_chunks` that falls back to `derived` when the column is missing,
// or present but NULL in a row.
std::string video_metadata_expr(const sqlite::Connection& connection, sqlite::Identifier alias,
                                std::initializer_list<sqlite::Identifier> candidates,
                                std::string_view derived);

// A video chunk's start and end as Unix seconds (alias "vc"): its own column, else the
// time of its first or last frame.
std::string video_start_time_expr(const sqlite::Connection& connection);
std::string video_end_time_expr(const sqlite::Connection& connection);

// An audio chunk's time (alias "ac"): its own column, else the MIN or MAX of a column of
// its transcriptions, else "NULL".
std::string audio_time_expr_or_null(const sqlite::Connection& connection,
                                    std::initializer_list<sqlite::Identifier> chunk_candidates,
                                    sqlite::Identifier transcription_column, Aggregate aggregate);

// A text column of the chunk's first frame, or "NULL".
std::string first_frame_text_expr_or_null(const sqlite::Connection& connection,
                                          sqlite::Identifier alias,
                                          std::initializer_list<sqlite::Identifier> candidates);

// A column of the chunk's first transcription, or "NULL".
std::string first_transcription_expr_or_null(const sqlite::Connection& connection,
                                             sqlite::Identifier alias, sqlite::Identifier column,
                                             SqlType type);

}  // namespace framewell::sync::db_reader
