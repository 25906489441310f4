/*
 * Formats log records as text and passes it on, either straight to a file descriptor or through a
 * byte sink. Both record writers gather a run of records in one string, send it whenever it
 * reaches kLogBatchBytes, and send the remainder at the end. The line logger works without records
 * or filters: it builds one line per call and returns the sink's status.
 */
#include "base/log_writers.h"

#include "base/files.h"
#include "base/log_detail.h"

namespace base::log {

ConsoleLogWriter::ConsoleLogWriter(std::string format, bool color, int fd)
    : format_(std::move(format)), color_(color), fd_(fd) {}

std::string_view ConsoleLogWriter::ColorCode(Level level) {
  switch (level) {
    case Level::Finest:
    case Level::Fine: return "90";     // grey
    case Level::Debug: return "36";    // cyan
    case Level::Trace: return "34";    // blue
    case Level::Info: return "32";     // green
    case Level::Warning: return "33";  // yellow
    case Level::Error: return "31";    // red
    case Level::Critical: return "1;31";
  }
  return "0";
}

void ConsoleLogWriter::append(std::string& out, const Record& rec) const {
  if (!color_) return appendRecord(out, format_, rec);
  // The insert below relies on appendRecord ending the text with a line feed. An Error line
  // becomes ESC[31m, the text, ESC[0m and the line feed.
  out += "\x1b[";
  out += ColorCode(rec.level);
  out += 'm';
  appendRecord(out, format_, rec);
  // The reset goes before the line feed so a terminal's next line starts
  // uncoloured.
  out.insert(out.size() - 1, "\x1b[0m");
}

void ConsoleLogWriter::LogWrite(const Record& rec) { LogWriteBatch(std::span<const Record>(&rec, 1)); }

void ConsoleLogWriter::LogWriteBatch(std::span<const Record> recs) {
  std::string out;
  for (const Record& r : recs) {
    append(out, r);
    // Tested after the append, so a record is never split between pieces, and a piece can exceed
    // the limit by part of its last record.
    if (out.size() >= kLogBatchBytes) {
      writeAll(fd_, out);
      out.clear();
    }
  }
  if (!out.empty()) writeAll(fd_, out);
}

Status IOWriterLogger::Write(std::string_view bytes) {
  if (!w) return fail("log writer has no sink");
  return w->Write(bytes);
}

void IOWriterLogger::LogWrite(const Record& rec) { (void)Write(formatRecord(format, rec)); }

void IOWriterLogger::LogWriteBatch(std::span<const Record> recs) {
  buf_.clear();
  for (const Record& r : recs) {
    appendRecord(buf_, format, r);
    if (buf_.size() >= kLogBatchBytes) {
      (void)Write(buf_);
      buf_.clear();
    }
  }
  if (!buf_.empty()) (void)Write(buf_);
  // clear() would keep the memory of an unusually large batch, so above 512 KiB the swap with an
  // empty string frees it.
  if (buf_.capacity() > 2 * kLogBatchBytes) std::string().swap(buf_);
}

void IOWriterLogger::Close() {
  if (w) (void)w->Close();
}

LineLogger::LineLogger(ByteSinkPtr sink, std::string prefix, std::string adapterName)
    : sink_(std::move(sink)), prefix_(std::move(prefix)), adapter_(std::move(adapterName)) {}

Status LineLogger::LogAt(std::chrono::system_clock::time_point when, std::string_view file,
                         int line, std::string_view message) {
  if (!sink_) return fail("line logger has no sink");
  auto tt = detail::timeTexts(when);
  auto slash = file.rfind('/');
  // src/base/a.cpp is logged as a.cpp; a name without a slash is kept whole.
  std::string_view shortFile = slash == std::string_view::npos ? file : file.substr(slash + 1);
  std::string out = fmt::format("{}{} {} {}:{}: ({}) {}", prefix_, tt->D, tt->T, shortFile, line,
                                adapter_, message);
  if (!out.ends_with('\n')) out += '\n';
  return sink_->Write(out);
}

}  // namespace base::log
