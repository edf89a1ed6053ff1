#include "packaging/sources_zip.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/paths.h"
#include "base/strings.h"
#include "packaging/parallel_work.h"
#include "packaging/zip_utils.h"
#include "platform/errors.h"
#include "platform/file_io.h"
#include "platform/format.h"
#include "platform/zip.h"
#include "resources/package_messages.h"
#include "resources/zip_messages.h"

namespace kavo {

namespace {

// Deflate works on chunks of this size; the 32 KiB before a chunk prime its
// dictionary, so the result is close to one deflate of the whole file.
constexpr uint64_t kChunkSize = 1024 * 1024;
constexpr size_t kDictionarySize = 32 * 1024;
constexpr int kLevel = 6;
// Members this large go to the zip layer as they are (large-file records).
constexpr uint64_t kHugeFile = uint64_t{1} << 31;
// A temporary archive is closed before its offsets or its member count
// could leave the classic zip format, and another one started.
constexpr uint64_t kSegmentLimit = 0xFFFF0000;
constexpr size_t kSegmentMembers = 60000;
// Sampling for incompressible data: two blocks, deflated at level 1, must
// shrink by 2 %.
constexpr size_t kSampleSize = 64 * 1024;

[[noreturn]] void ThrowRead(const std::string& path, int err) {
  throw EInOutError("Unable to read file " + StrDoubleQuote(path) + ": " + ErrnoText(err));
}

// Reads exactly `length` bytes at `offset`; a file that shrank is an error.
void ReadAt(int fd, const std::string& path, uint64_t offset, char* out, size_t length) {
  size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd, out + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowRead(path, errno);
    }
    if (n == 0)
      throw EInOutError("Unable to read file " + StrDoubleQuote(path) + ": it became shorter while it was packed");
    done += static_cast<size_t>(n);
  }
}

struct LibdeflateCompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
using LibdeflateCompressor = std::unique_ptr<libdeflate_compressor, LibdeflateCompressorDeleter>;

LibdeflateCompressor NewLibdeflate(int level) {
  LibdeflateCompressor compressor(libdeflate_alloc_compressor(level));
  if (!compressor) throw std::bad_alloc();
  return compressor;
}

// One zlib stream per thread, reset for every chunk.
// A buffer that keeps its memory from one chunk to the next: fresh large
// allocations cost a page fault per page.
class ScratchBuffer {
 public:
  char* Reserve(size_t size) {
    if (size > capacity_) {
      data_.reset(new char[size]);
      capacity_ = size;
    }
    return data_.get();
  }
  size_t capacity() const { return capacity_; }

 private:
  std::unique_ptr<char[]> data_;
  size_t capacity_ = 0;
};

// One zlib stream per thread, reset for every chunk.
class ZlibDeflater {
 public:
  ZlibDeflater() {
    std::memset(&stream_, 0, sizeof(stream_));
    if (deflateInit2(&stream_, kLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::bad_alloc();
  }
  ~ZlibDeflater() { deflateEnd(&stream_); }
  ZlibDeflater(const ZlibDeflater&) = delete;
  ZlibDeflater& operator=(const ZlibDeflater&) = delete;

  // Raw deflate of `data` primed with `dictionary`; ends with a final block
  // when `last`, else with a sync flush (byte aligned), so the chunks of a
  // file join into one deflate stream.
  std::string Compress(std::string_view dictionary, std::string_view data, bool last) {
    if (deflateReset(&stream_) != Z_OK) throw EInOutError("zlib: unable to reset a deflate stream");
    if (!dictionary.empty() &&
        deflateSetDictionary(&stream_, reinterpret_cast<const Bytef*>(dictionary.data()),
                             static_cast<uInt>(dictionary.size())) != Z_OK)
      throw EInOutError("zlib: unable to set a deflate dictionary");
    // The bound is for a finished stream; a sync flush adds a few bytes.
    std::string result;
    size_t room = deflateBound(&stream_, static_cast<uLong>(data.size())) + 64;
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream_.avail_in = static_cast<uInt>(data.size());
    for (;;) {
      char* out = output_.Reserve(room);
      stream_.next_out = reinterpret_cast<Bytef*>(out);
      stream_.avail_out = static_cast<uInt>(room);
      const int code = deflate(&stream_, last ? Z_FINISH : Z_SYNC_FLUSH);
      if (code == Z_STREAM_ERROR) throw EInOutError("zlib: deflate failed");
      result.append(out, room - stream_.avail_out);
      if (last ? code == Z_STREAM_END : (stream_.avail_in == 0 && stream_.avail_out != 0)) break;
    }
    return result;
  }

 private:
  z_stream stream_;
  ScratchBuffer output_;
};

// ---- The temporary archive -------------------------------------------------------------

void Put16(std::string& out, uint32_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>((value >> 8) & 0xFF);
}
void Put32(std::string& out, uint32_t value) {
  Put16(out, value & 0xFFFF);
  Put16(out, value >> 16);
}

void DosTime(time_t mtime, uint16_t& dos_time, uint16_t& dos_date) {
  struct tm tm {};
  if (::localtime_r(&mtime, &tm) == nullptr || tm.tm_year < 80) {
    dos_time = 0;
    dos_date = (1 << 5) | 1;  // 1980-01-01, the first date a zip can hold
    return;
  }
  dos_time = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  dos_date = static_cast<uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

// A classic zip archive of deflated members whose data, CRC and sizes are
// computed here; the zip layer reads it and copies the members raw.
class RawZipFile {
 public:
  explicit RawZipFile(std::string path) : path_(std::move(path)) {
    fd_ = UniqueFd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd_.valid()) throw EFCreateError("Unable to create file " + StrDoubleQuote(path_) + ": " + ErrnoText(errno));
  }

  const std::string& path() const { return path_; }
  uint64_t size() const { return offset_; }
  size_t count() const { return members_.size(); }

  void Begin(const std::string& name, mode_t mode, time_t mtime) {
    current_ = Member{name, offset_, 0, 0, 0, mode, 0, 0};
    DosTime(mtime, current_.dos_time, current_.dos_date);
    std::string header;
    Put32(header, 0x04034b50);
    Put16(header, 20);
    Put16(header, Flags(name));
    Put16(header, 8);
    Put16(header, current_.dos_time);
    Put16(header, current_.dos_date);
    Put32(header, 0);  // CRC and sizes are written by End
    Put32(header, 0);
    Put32(header, 0);
    Put16(header, static_cast<uint32_t>(name.size()));
    Put16(header, 0);
    header += name;
    Write(header);
  }
  void Append(std::string_view data) {
    Write(data);
    current_.compressed += data.size();
  }
  // Returns the member's index.
  size_t End(uint32_t crc, uint64_t size) {
    current_.crc = crc;
    current_.size = size;
    std::string fields;
    Put32(fields, crc);
    Put32(fields, static_cast<uint32_t>(current_.compressed));
    Put32(fields, static_cast<uint32_t>(size));
    WriteAt(fields, current_.offset + 14);
    members_.push_back(current_);
    return members_.size() - 1;
  }
  void Finish() {
    std::string directory;
    for (const Member& m : members_) {
      Put32(directory, 0x02014b50);
      Put16(directory, (3 << 8) | 20);  // made on Unix
      Put16(directory, 20);
      Put16(directory, Flags(m.name));
      Put16(directory, 8);
      Put16(directory, m.dos_time);
      Put16(directory, m.dos_date);
      Put32(directory, m.crc);
      Put32(directory, static_cast<uint32_t>(m.compressed));
      Put32(directory, static_cast<uint32_t>(m.size));
      Put16(directory, static_cast<uint32_t>(m.name.size()));
      Put16(directory, 0);
      Put16(directory, 0);
      Put16(directory, 0);
      Put16(directory, 0);
      Put32(directory, static_cast<uint32_t>(S_IFREG | (m.mode & 0777)) << 16);
      Put32(directory, static_cast<uint32_t>(m.offset));
      directory += m.name;
    }
    const uint64_t directory_offset = offset_;
    std::string end;
    Put32(end, 0x06054b50);
    Put16(end, 0);
    Put16(end, 0);
    Put16(end, static_cast<uint32_t>(members_.size()));
    Put16(end, static_cast<uint32_t>(members_.size()));
    Put32(end, static_cast<uint32_t>(directory.size()));
    Put32(end, static_cast<uint32_t>(directory_offset));
    Put16(end, 0);
    Write(directory);
    Write(end);
    if (::close(fd_.Release()) != 0) ThrowWrite(errno);
  }

 private:
  struct Member {
    std::string name;
    uint64_t offset;
    uint64_t compressed;
    uint64_t size;
    uint32_t crc;
    mode_t mode;
    uint16_t dos_time;
    uint16_t dos_date;
  };

  // No flag: the names of this archive are never read back (each member is
  // copied under the name given to CopyRaw), and a name flagged UTF-8 that
  // is not valid UTF-8 would make the archive unreadable.
  static uint32_t Flags(std::string_view) { return 0; }

  [[noreturn]] void ThrowWrite(int err) const {
    throw EInOutError("Unable to write file " + StrDoubleQuote(path_) + ": " + ErrnoText(err));
  }
  void Write(std::string_view data) {
    if (!WriteAll(fd_.get(), data)) ThrowWrite(errno);
    offset_ += data.size();
  }
  void WriteAt(std::string_view data, uint64_t at) {
    if (::pwrite(fd_.get(), data.data(), data.size(), static_cast<off_t>(at)) != static_cast<ssize_t>(data.size()))
      ThrowWrite(errno);
  }

  std::string path_;
  UniqueFd fd_;
  uint64_t offset_ = 0;
  Member current_{};
  std::vector<Member> members_;
};

// Deletes the temporary archives in every case.
class TempFiles {
 public:
  ~TempFiles() {
    for (const std::string& path : paths_) {
      ::unlink(path.c_str());
      UnregisterTempFile(path);
    }
  }
  std::string New() {
    paths_.push_back(UniqueTempFileName(".zip", "build-", true));
    return paths_.back();
  }

 private:
  std::vector<std::string> paths_;
};

// ---- The plan ------------------------------------------------------------------------------

enum class Treatment {
  kFolder,       // an empty folder entry
  kStore,        // stored by the zip layer
  kDeflate,      // deflated here
  kZipDeflate,   // deflated by the zip layer (huge files)
};

struct PlanItem {
  Treatment treatment;
  std::string relative;
  std::string full;
  uint64_t size = 0;
  mode_t mode = 0;
  time_t mtime = 0;
  // Where the deflated member ended up.
  size_t segment = 0;
  size_t member = 0;
};

// True when two samples of the file do not shrink by 2 % at level 1.
bool LooksIncompressible(const std::string& path, uint64_t size, libdeflate_compressor* sampler) {
  UniqueFd fd = OpenRegularFile(path);
  std::string sample(2 * kSampleSize, '\0');
  ReadAt(fd.get(), path, 0, sample.data(), kSampleSize);
  ReadAt(fd.get(), path, size / 2, sample.data() + kSampleSize, kSampleSize);
  std::string out(libdeflate_deflate_compress_bound(sampler, sample.size()), '\0');
  const size_t n = libdeflate_deflate_compress(sampler, sample.data(), sample.size(), out.data(), out.size());
  return n == 0 || n * 100 >= sample.size() * 98;
}

// The items of ZipAddDirectory's walk, in its order, each with how it is
// compressed.
void PlanFolder(const std::string& root, const std::vector<std::string>& masks,
                const std::vector<std::string>& exact_paths, std::vector<PlanItem>& plan,
                std::vector<std::string>& added, libdeflate_compressor* sampler) {
  WalkSourcesFolder(
      added, root, root, masks, exact_paths,
      [&](const SourceEntry& entry, const std::string& relative, const std::string& full) {
        struct stat st {};
        if (::stat(full.c_str(), &st) != 0)
          throw EFOpenError("Unable to open file " + StrDoubleQuote(full) + ": " + ErrnoText(errno));
        PlanItem item{Treatment::kDeflate, relative, full, static_cast<uint64_t>(st.st_size), st.st_mode, st.st_mtime};
        if (IsStoredFileName(entry.name) || item.size == 0)
          item.treatment = Treatment::kStore;
        else if (item.size >= kHugeFile)
          item.treatment = Treatment::kZipDeflate;
        else if (item.size > kChunkSize && LooksIncompressible(full, item.size, sampler))
          item.treatment = Treatment::kStore;
        plan.push_back(std::move(item));
      },
      [&](const std::string& relative, const std::string& full) {
        plan.push_back({Treatment::kFolder, relative, full, 0, 0, PathMtime(full)});
      });
}

// ---- Parallel deflate ------------------------------------------------------------------------

struct Job {
  size_t item;       // index in the plan
  uint64_t offset;   // of the chunk in the file
  size_t length;
  bool first;
  bool last;
};

struct JobResult {
  std::string data;
  uint32_t crc = 0;
  std::exception_ptr error;
  bool ready = false;
};

JobResult RunJob(const Job& job, const std::vector<PlanItem>& plan) {
  thread_local ZlibDeflater zlib;
  thread_local LibdeflateCompressor whole = NewLibdeflate(kLevel);
  thread_local ScratchBuffer input_buffer;
  thread_local ScratchBuffer output_buffer;
  const PlanItem& item = plan[job.item];
  const size_t dictionary = job.first ? 0 : static_cast<size_t>(std::min<uint64_t>(kDictionarySize, job.offset));
  char* input = input_buffer.Reserve(dictionary + job.length);
  {
    UniqueFd fd = OpenRegularFile(item.full);
    ReadAt(fd.get(), item.full, job.offset - dictionary, input, dictionary + job.length);
  }
  const std::string_view data(input + dictionary, job.length);
  JobResult result;
  result.crc = static_cast<uint32_t>(libdeflate_crc32(0, data.data(), data.size()));
  if (job.first && job.last) {
    // A whole file in one buffer: libdeflate is the faster deflate.
    const size_t bound = libdeflate_deflate_compress_bound(whole.get(), data.size());
    char* out = output_buffer.Reserve(bound);
    const size_t n = libdeflate_deflate_compress(whole.get(), data.data(), data.size(), out, bound);
    if (n == 0) throw EInOutError("libdeflate: unable to compress " + StrDoubleQuote(item.full));
    result.data.assign(out, n);
  } else {
    result.data = zlib.Compress(std::string_view(input, dictionary), data, job.last);
  }
  return result;
}

// Runs the jobs on `threads` threads and hands each result to `consume` on
// the caller's thread, in job order. At most a window of results waits in
// memory. `tick` runs on the caller's thread while it waits.
void RunPipeline(const std::vector<Job>& jobs, const std::vector<PlanItem>& plan, unsigned threads,
                 const std::function<void(size_t, JobResult&)>& consume, const std::function<void()>& tick) {
  if (threads <= 1) {
    for (size_t i = 0; i < jobs.size(); ++i) {
      JobResult result = RunJob(jobs[i], plan);
      consume(i, result);
      tick();
    }
    return;
  }
  const size_t window = 2 * static_cast<size_t>(threads);
  std::vector<JobResult> ring(window);
  std::mutex mutex;
  std::condition_variable worker_cv;
  std::condition_variable writer_cv;
  size_t next = 0;
  size_t written = 0;
  bool stop = false;

  auto worker = [&] {
    for (;;) {
      size_t i = 0;
      {
        std::unique_lock<std::mutex> lock(mutex);
        worker_cv.wait(lock, [&] { return stop || next >= jobs.size() || next < written + window; });
        if (stop || next >= jobs.size()) return;
        i = next++;
      }
      JobResult result;
      // Nothing may leave a thread: the error travels with the result.
      try {
        result = RunJob(jobs[i], plan);
      } catch (...) {
        result.error = std::current_exception();
      }
      std::lock_guard<std::mutex> lock(mutex);
      result.ready = true;
      ring[i % window] = std::move(result);
      writer_cv.notify_one();
    }
  };

  std::vector<std::thread> workers;
  auto stop_workers = [&] {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stop = true;
    }
    worker_cv.notify_all();
    for (std::thread& t : workers) t.join();
  };
  try {
    for (unsigned t = 0; t < threads; ++t) workers.emplace_back(worker);
    for (size_t i = 0; i < jobs.size(); ++i) {
      JobResult result;
      for (;;) {
        {
          std::unique_lock<std::mutex> lock(mutex);
          if (writer_cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return ring[i % window].ready; })) {
            result = std::move(ring[i % window]);
            ring[i % window] = JobResult();
            written = i + 1;
            break;
          }
        }
        tick();
      }
      worker_cv.notify_all();
      if (result.error) std::rethrow_exception(result.error);
      consume(i, result);
      tick();
    }
  } catch (...) {
    stop_workers();
    throw;
  }
  stop_workers();
}

}  // namespace

std::vector<std::string> ZipSourcesFolder(const std::string& zip_file_name, const std::string& dir,
                                          const std::vector<std::string>& masks,
                                          const std::vector<std::string>& exact_paths,
                                          const std::shared_ptr<ProgressNotification>& progress, unsigned threads) {
  std::string root = dir;
  if (!root.empty() && root.back() == '/') root.pop_back();
  if (threads == 0) threads = UsableCpuCount();

  std::vector<PlanItem> plan;
  std::vector<std::string> added;
  {
    LibdeflateCompressor sampler = NewLibdeflate(1);
    PlanFolder(root, masks, exact_paths, plan, added, sampler.get());
  }

  std::vector<Job> jobs;
  uint64_t total = 0;
  for (size_t i = 0; i < plan.size(); ++i) {
    if (plan[i].treatment != Treatment::kDeflate) continue;
    const uint64_t size = plan[i].size;
    total += size;
    for (uint64_t offset = 0; offset < size; offset += kChunkSize) {
      const auto length = static_cast<size_t>(std::min(kChunkSize, size - offset));
      jobs.push_back({i, offset, length, offset == 0, offset + length == size});
    }
  }

  // Deflate into temporary archives, in plan order.
  TempFiles temp_files;
  std::vector<std::unique_ptr<RawZipFile>> segments;
  uint32_t crc = 0;
  uint64_t done = 0;
  std::string current_name;
  auto tick = [&] {
    if (!progress) return;
    progress->Progress(current_name, static_cast<int64_t>(done), static_cast<int64_t>(total));
    if (progress->GetCanceled()) throw Exception(std::string(kRsZipCanceledByUser));
  };
  auto consume = [&](size_t i, JobResult& result) {
    const Job& job = jobs[i];
    PlanItem& item = plan[job.item];
    if (job.first) {
      // Deflate output stays below the input plus a little per block.
      const uint64_t worst = item.size + item.size / 64 + 65536 + item.relative.size() + 64;
      if (segments.empty() || segments.back()->size() + worst > kSegmentLimit ||
          segments.back()->count() >= kSegmentMembers) {
        if (!segments.empty()) segments.back()->Finish();
        segments.push_back(std::make_unique<RawZipFile>(temp_files.New()));
      }
      segments.back()->Begin(item.relative, item.mode, item.mtime);
      crc = 0;
      current_name = FormatUtf8(kMsgCompressingFile, item.relative);
    }
    RawZipFile& segment = *segments.back();
    segment.Append(result.data);
    crc = job.first ? result.crc
                    : static_cast<uint32_t>(crc32_combine(crc, result.crc, static_cast<z_off_t>(job.length)));
    done += job.length;
    if (!job.last) return;
    item.segment = segments.size() - 1;
    item.member = segment.End(crc, item.size);
  };
  RunPipeline(jobs, plan, threads, consume, tick);
  if (!segments.empty()) segments.back()->Finish();

  // Members deflate did not shrink are stored instead.
  std::vector<ZipReader> readers;
  for (const auto& segment : segments) readers.push_back(ZipReader::OpenFile(segment->path()));
  for (PlanItem& item : plan) {
    if (item.treatment != Treatment::kDeflate) continue;
    if (readers[item.segment].Entry(item.member).compressed_size >= item.size) item.treatment = Treatment::kStore;
  }

  ZipWriter zip = ZipWriter::Create(zip_file_name);
  std::optional<ZipProgressProxy> proxy;
  if (progress) proxy.emplace(zip, progress);
  for (const PlanItem& item : plan) {
    switch (item.treatment) {
      case Treatment::kFolder: zip.AddFolder(item.relative, item.mtime); break;
      case Treatment::kStore: zip.AddFile(item.relative, item.full, ZipCompression::kStore); break;
      case Treatment::kZipDeflate: zip.AddFile(item.relative, item.full, ZipCompression::kDeflate, kLevel); break;
      case Treatment::kDeflate: zip.CopyRaw(readers[item.segment], item.member, item.relative); break;
    }
  }
  zip.Commit();
  return added;
}

}  // namespace kavo
