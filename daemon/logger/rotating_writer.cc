/*
 * Appends log entries to one size-limited file and looks after the files it has rotated out.
 * Write() opens the file on first use; when an entry would not fit, it closes the file, renames it
 * with a UTC stamp and opens a fresh one. Opening or rotating wakes a maintenance thread, which
 * reads the stamps back from the names, deletes backups beyond the count or age limit and gzips
 * the rest. mutex_ guards the file and its size, mill_mutex_ the maintenance flags; mill_mutex_ is
 * taken while mutex_ is held, so the reverse order could deadlock.
 */
#include "daemon/logger/rotating_writer.h"

#include <zlib.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/calendar_time.h"
#include "platform/files.h"
#include "platform/thread_name.h"

namespace brim::logger {

namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

// Only the shape counts: a digit here accepts any digit, and any other character must match
// exactly.
constexpr std::string_view kTimeLayoutExample = "2006-01-02T15-04-05.000";

struct NameParts {
  std::string dir;
  std::string prefix;  // base name without extension, plus "-"
  std::string ext;
};

NameParts SplitName(const std::string& path) {
  fs::path p(path);
  NameParts parts;
  parts.dir = p.parent_path().string();
  std::string file = p.filename().string();
  parts.ext = p.extension().string();
  parts.prefix = file.substr(0, file.size() - parts.ext.size()) + "-";
  return parts;
}

std::tm UtcTm(std::time_t t) { return platform::UtcTime(t); }

std::string FormatStamp(system_clock::time_point when) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  std::int64_t secs = ms / 1000;
  std::int64_t frac = ms % 1000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder: -1 ms gives
  // 0 s and -1, corrected to -1 s and 999 ms.
  if (frac < 0) {
    frac += 1000;
    secs -= 1;
  }
  std::tm tm = UtcTm(static_cast<std::time_t>(secs));
  char buf[40];
  std::snprintf(buf, sizeof(buf), "%04d-%02d-%02dT%02d-%02d-%02d.%03d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(frac));
  return buf;
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 *
  // 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::optional<system_clock::time_point> ParseStamp(std::string_view s) {
  if (s.size() != kTimeLayoutExample.size()) return std::nullopt;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char want = kTimeLayoutExample[i];
    bool digit = want >= '0' && want <= '9';
    if (digit ? !(s[i] >= '0' && s[i] <= '9') : s[i] != want) return std::nullopt;
  }
  auto num = [&](std::size_t pos, std::size_t len) {
    std::string_view part = s.substr(pos, len);
    if (!AllDigits(part)) return -1;
    return std::stoi(std::string(part));
  };
  int year = num(0, 4), month = num(5, 2), day = num(8, 2);
  int hour = num(11, 2), minute = num(14, 2), second = num(17, 2), milli = num(20, 3);
  // Days are checked against 31 whatever the month, so 02-31 passes and counts on into March.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  std::int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  auto total = std::chrono::milliseconds(((days * 24 + hour) * 60 + minute) * 60 * 1000LL +
                                         second * 1000LL + milli);
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(total));
}

// The compressed copy is as private as the log it comes from: deflated in gzip form straight into
// an owner-only file.
Status GzipFile(const fs::path& src, const fs::path& dst) {
  std::FILE* in = std::fopen(src.string().c_str(), "rb");
  if (!in) return MakeError("open " + src.string() + " for compression failed");
  auto target = platform::OpenPrivateFile(dst.string(), platform::PrivateOpen::kTruncate);
  if (!target) {
    std::fclose(in);
    return MakeError("create " + dst.string() + " failed: " + target.message());
  }
  z_stream zs{};
  // 15 + 16: the largest window, written with a gzip header and trailer; level 1 as before.
  bool ok = deflateInit2(&zs, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  std::vector<unsigned char> in_buf(static_cast<std::size_t>(64) * 1024);
  std::vector<unsigned char> out_buf(static_cast<std::size_t>(64) * 1024);
  for (bool done = !ok; !done;) {
    const std::size_t n = std::fread(in_buf.data(), 1, in_buf.size(), in);
    if (std::ferror(in)) {
      ok = false;
      break;
    }
    // A short read marks the end. A file of exactly 64 KiB fills the first read, so the second
    // returns 0 bytes and finishes the stream with no input.
    const bool last = n < in_buf.size();
    zs.next_in = in_buf.data();
    zs.avail_in = static_cast<uInt>(n);
    int rc = Z_OK;
    // A full output buffer can mean that deflate has more to give, so the same input is drained
    // until a call leaves room.
    do {
      zs.next_out = out_buf.data();
      zs.avail_out = static_cast<uInt>(out_buf.size());
      rc = deflate(&zs, last ? Z_FINISH : Z_NO_FLUSH);
      const std::size_t produced = out_buf.size() - zs.avail_out;
      if (rc == Z_STREAM_ERROR || std::fwrite(out_buf.data(), 1, produced, *target) != produced) {
        ok = false;
        break;
      }
    } while (zs.avail_out == 0);
    done = !ok || (last && rc == Z_STREAM_END);
  }
  deflateEnd(&zs);
  std::fclose(in);
  // The copy is synced and closed before the source is removed, so a failure at either point still
  // leaves the original log.
  if (platform::SyncFile(*target).ok() == false) ok = false;
  if (std::fclose(*target) != 0) ok = false;
  if (!ok) {
    std::error_code ec;
    // A partial copy must go: Maintain() skips a backup whose .gz exists, so this one would never
    // be compressed again.
    fs::remove(dst, ec);
    return MakeError("compress " + src.string() + " failed");
  }
  std::error_code ec;
  fs::remove(src, ec);
  return Ok();
}

}  // namespace

RotatingWriter::RotatingWriter(Options options) : options_(std::move(options)) {
  mill_thread_ = std::thread([this] {
    platform::NameThisThread("log rotation");
    MaintenanceLoop();
  });
}

RotatingWriter::~RotatingWriter() {
  {
    std::lock_guard lock(mutex_);
    Close();
  }
  {
    std::lock_guard lock(mill_mutex_);
    // A pass already requested still runs before the thread exits, since the loop returns only
    // when nothing is pending; join() may therefore wait for a compression.
    stopping_ = true;
  }
  mill_cv_.notify_all();
  mill_thread_.join();
}

system_clock::time_point RotatingWriter::Now() const {
  return options_.clock ? options_.clock() : system_clock::now();
}

std::string RotatingWriter::BackupName(const std::string& path, system_clock::time_point when) {
  NameParts parts = SplitName(path);
  fs::path dir(parts.dir);
  return (dir / (parts.prefix + FormatStamp(when) + parts.ext)).string();
}

// Reverses BackupName(): for "app.log", both "app-2024-01-09T08-05-00.000.log" and that name with
// ".gz" yield the stamp. A name that does not fit yields nothing, which keeps Maintain() away from
// unrelated files.
std::optional<system_clock::time_point> RotatingWriter::ParseBackupTime(
    const std::string& file_name, const std::string& path) {
  NameParts parts = SplitName(path);
  std::string_view name = file_name;
  if (name.size() > 3 && name.substr(name.size() - 3) == ".gz") name.remove_suffix(3);
  // Keeps the subtraction below from wrapping: with the path "a.log", a file named "a-" would pass
  // the prefix test, and 2 - 4 would make substr() throw.
  if (name.size() < parts.prefix.size() + parts.ext.size()) return std::nullopt;
  if (name.substr(0, parts.prefix.size()) != parts.prefix) return std::nullopt;
  if (name.substr(name.size() - parts.ext.size()) != parts.ext) return std::nullopt;
  name.remove_prefix(parts.prefix.size());
  name.remove_suffix(parts.ext.size());
  return ParseStamp(name);
}

Status RotatingWriter::Write(std::string_view data) {
  std::lock_guard lock(mutex_);
  auto len = static_cast<std::int64_t>(data.size());
  if (len > options_.max_bytes) {
    return MakeError("write length " + std::to_string(len) + " exceeds maximum file size " +
                     std::to_string(options_.max_bytes));
  }
  if (!file_) {
    if (Status s = OpenExistingOrNew(len); !s) return s;
  } else if (size_ + len > options_.max_bytes) {
    // With a limit of 100 and 90 bytes in the file, a 10-byte entry still fits and an 11-byte one
    // rotates.
    if (Status s = RotateLocked(); !s) return s;
  }
  std::size_t n = std::fwrite(data.data(), 1, data.size(), file_);
  std::fflush(file_);
  size_ += static_cast<std::int64_t>(n);
  if (n != data.size()) {
    // The file went bad (disk full, removed volume): reopen on the next write.
    Close();
    return MakeError("write to " + options_.path + " failed");
  }
  return Ok();
}

Status RotatingWriter::Rotate() {
  std::lock_guard lock(mutex_);
  return RotateLocked();
}

void RotatingWriter::Close() {
  if (file_) std::fclose(file_);
  file_ = nullptr;
  size_ = 0;
}

// Continues a file that is already there, counting its present size towards the limit. One that
// cannot be opened for append goes to OpenNew(), which renames it aside.
Status RotatingWriter::OpenExistingOrNew(std::int64_t write_len) {
  RequestMaintenance();
  std::error_code ec;
  auto existing = fs::file_size(options_.path, ec);
  if (ec) return OpenNew();
  if (static_cast<std::int64_t>(existing) + write_len > options_.max_bytes) return RotateLocked();
  auto opened = platform::OpenPrivateFile(options_.path, platform::PrivateOpen::kAppend);
  if (!opened) return OpenNew();
  file_ = *opened;
  size_ = static_cast<std::int64_t>(existing);
  return Ok();
}

Status RotatingWriter::OpenNew() {
  std::error_code ec;
  fs::path path(options_.path);
  // A failure shows in the open below.
  if (path.has_parent_path()) (void)platform::CreatePrivateDirectories(path.parent_path().string());
  if (fs::exists(path, ec)) {
    // Two rotations within one millisecond must not overwrite each other's file.
    auto when = Now();
    std::string backup = BackupName(options_.path, when);
    // The .gz name is tested too, because a compressed backup no longer exists under its plain
    // name.
    while (fs::exists(backup, ec) || fs::exists(backup + ".gz", ec)) {
      when += std::chrono::milliseconds(1);
      backup = BackupName(options_.path, when);
    }
    fs::rename(path, backup, ec);
    if (ec) return MakeError("can't rename log file: " + ec.message());
  }
  auto opened = platform::OpenPrivateFile(options_.path, platform::PrivateOpen::kTruncate);
  if (!opened) return MakeError("can't open new logfile " + opened.message());
  file_ = *opened;
  size_ = 0;
  return Ok();
}

// The caller holds mutex_. If OpenNew() fails, file_ stays null and the next Write() tries to open
// again.
Status RotatingWriter::RotateLocked() {
  Close();
  Status s = OpenNew();
  RequestMaintenance();
  return s;
}

void RotatingWriter::RequestMaintenance() {
  {
    std::lock_guard lock(mill_mutex_);
    mill_pending_ = true;
  }
  mill_cv_.notify_all();
}

void RotatingWriter::WaitIdle() {
  std::unique_lock lock(mill_mutex_);
  mill_cv_.wait(lock, [this] { return !mill_pending_ && !mill_running_; });
}

void RotatingWriter::MaintenanceLoop() {
  std::unique_lock lock(mill_mutex_);
  while (true) {
    mill_cv_.wait(lock, [this] { return mill_pending_ || stopping_; });
    if (!mill_pending_ && stopping_) return;
    // Cleared before the pass, so a request that arrives while Maintain() runs sets it again and
    // causes another pass.
    mill_pending_ = false;
    mill_running_ = true;
    // Released for the pass, because Write() can take this mutex through RequestMaintenance() and
    // would otherwise wait for the compression.
    lock.unlock();
    Maintain();
    lock.lock();
    mill_running_ = false;
    mill_cv_.notify_all();
  }
}

// Runs on the maintenance thread with neither mutex held. A custom options_.clock must therefore
// allow concurrent calls, as OpenNew() may use it from a writing thread meanwhile.
void RotatingWriter::Maintain() {
  if (options_.max_backups <= 0 && options_.max_age_days <= 0 && !options_.compress) return;
  NameParts parts = SplitName(options_.path);
  fs::path dir = parts.dir.empty() ? fs::path(".") : fs::path(parts.dir);

  struct Backup {
    system_clock::time_point when;
    fs::path path;
    std::string key;  // name without ".gz": a file and its compressed copy count once
  };
  std::vector<Backup> backups;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::string name = it->path().filename().string();
    auto when = ParseBackupTime(name, options_.path);
    if (!when) continue;
    std::string key = name;
    if (key.size() > 3 && key.ends_with(".gz")) key.resize(key.size() - 3);
    backups.push_back({*when, it->path(), key});
  }
  // Newest first, so the count limit below drops the oldest; a file and its .gz share a stamp and
  // end up next to each other.
  std::sort(backups.begin(), backups.end(),
            [](const Backup& a, const Backup& b) { return a.when > b.when; });

  std::vector<Backup> keep;
  std::vector<fs::path> remove;
  if (options_.max_backups > 0) {
    std::vector<std::string> seen;
    for (auto& b : backups) {
      bool counted = std::find(seen.begin(), seen.end(), b.key) != seen.end();
      if (!counted) seen.push_back(b.key);
      // With max_backups 2 and backups t3, t2, t2.gz, t1, seen grows 1, 2, 2, 3, so t1 is removed
      // and both t2 files stay.
      if (static_cast<int>(seen.size()) > options_.max_backups) {
        remove.push_back(b.path);
      } else {
        keep.push_back(b);
      }
    }
  } else {
    keep = backups;
  }
  if (options_.max_age_days > 0) {
    auto cutoff = Now() - std::chrono::hours(24) * options_.max_age_days;
    std::vector<Backup> young;
    for (auto& b : keep) {
      if (b.when < cutoff) {
        remove.push_back(b.path);
      } else {
        young.push_back(b);
      }
    }
    keep = std::move(young);
  }
  for (auto& p : remove) fs::remove(p, ec);
  // Done after pruning, so that no file about to be deleted is compressed first.
  if (options_.compress) {
    for (auto& b : keep) {
      if (b.path.extension() == ".gz") continue;
      fs::path gz = b.path;
      gz += ".gz";
      if (fs::exists(gz, ec)) continue;
      (void)GzipFile(b.path, gz);
    }
  }
}

}  // namespace brim::logger
