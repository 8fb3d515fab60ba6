// Shared plumbing of the capture-database readers: running one statement with numbered
// 64-bit parameters and turning its rows into records, with the three failure texts each
// reader step names (prepare, bind, row). Not meant for use outside sync::db_reader.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/result.h"
#include "sqlite/connection.h"

namespace framewell::sync::db_reader::rows {

// Reads fields of the current row in column order; the first failure sticks and later
// reads are skipped.
class RowReader {
 public:
  template <typename T>
  void read(Result<T> value, T& target) {
    if (!error_.empty()) return;
    if (!value) {
      error_ = std::move(value.error());
      return;
    }
    target = std::move(*value);
  }
  bool failed() const { return !error_.empty(); }
  std::string take_error() { return std::move(error_); }

 private:
  std::string error_;
};

// Failure texts of one step, each with one "{}" for the database's own text.
struct StepTexts {
  const char* prepare;
  const char* query;
  const char* read;
};

// Prepares `sql`, binds `parameters` as ?1, ?2, ... and converts every row with
// `read_row` (a callable taking the statement and returning Result<Row>). Any failure
// drops the rows read so far.
template <typename Row, typename ReadRow>
Result<std::vector<Row>> query_rows(const sqlite::Connection& connection, const std::string& sql,
                                    std::initializer_list<std::int64_t> parameters,
                                    const StepTexts& texts, ReadRow&& read_row) {
  auto statement = connection.prepare(sql);
  if (!statement) return fail(fmt::runtime(texts.prepare), statement.error());
  int index = 1;
  for (std::int64_t value : parameters) {
    if (auto bound = statement->bind_int64(index++, value); !bound) {
      return fail(fmt::runtime(texts.query), bound.error());
    }
  }
  if (statement->parameter_count() != static_cast<int>(parameters.size())) {
    return fail(fmt::runtime(texts.query),
                fmt::format("Wrong number of parameters passed to query. Got {}, needed {}",
                            parameters.size(), statement->parameter_count()));
  }
  std::vector<Row> out;
  while (true) {
    auto stepped = statement->step();
    if (!stepped) return fail(fmt::runtime(texts.read), stepped.error());
    if (!*stepped) return out;
    Result<Row> row = read_row(*statement);
    if (!row) return fail(fmt::runtime(texts.read), row.error());
    out.push_back(std::move(*row));
  }
}

// The chunk's own device name column, else the device name of its first frame (alias "vc").
std::string video_chunk_device_name_expr(const sqlite::Connection& connection);

}  // namespace framewell::sync::db_reader::rows
