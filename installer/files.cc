/*
 * Copies, removes and writes files for the installer, using the platform layer to open, sync and
 * convert. FilePtr owns each opened stream, so every early return closes it. copyFile and
 * DeleteFile hand their errors back, whereas WriteFile and NewFileWithContent only print them, so
 * their callers cannot tell whether the file was written.
 */
#include "installer/files.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>

#include "installer/templates.h"
#include "platform/files.h"
#include "platform/text.h"

namespace brim::installer {

namespace {

// The result of fclose is dropped here, so code that writes has to flush or sync before the
// pointer goes out of scope, or a late write error is lost.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

Error StreamError(const std::string& op, const std::string& path) {
  // errno is saved first because building the message may change it. A stream can fail without
  // setting it, and 0 then gives the text "stream error".
  const int err = errno;
  return MakeError(
      op + " " + path + ": " +
          (err != 0 ? std::generic_category().message(err) : std::string("stream error")),
      err);
}

}  // namespace

Result<int64_t> copyFile(const std::string& source, const std::string& destination) {
  // The source is opened first, so a missing source neither creates nor empties the destination.
  auto in_file = platform::OpenFile(source, "rb");
  if (!in_file) return in_file.error();
  FilePtr in(*in_file);
  auto out_file = platform::OpenFile(destination, "w+b");
  if (!out_file) return out_file.error();
  FilePtr out(*out_file);

  std::array<char, size_t{64} * 1024> buffer{};
  int64_t copied = 0;
  while (true) {
    // A file of 150000 bytes arrives as 65536, 65536 and 18928, and the short third read ends the
    // loop. A file of exactly 65536 bytes needs a second read, which gives 0.
    const size_t got = std::fread(buffer.data(), 1, buffer.size(), in.get());
    if (got > 0) {
      if (std::fwrite(buffer.data(), 1, got, out.get()) != got) {
        return StreamError("write", destination);
      }
      copied += static_cast<int64_t>(got);
    }
    if (got < buffer.size()) {
      // A short read means either the end or an error. Bytes that came before an error have
      // already been written by then.
      if (std::ferror(in.get()) != 0) return StreamError("read", source);
      break;
    }
  }
  if (auto synced = platform::SyncFile(out.get()); !synced) return synced.error();
  return copied;
}

Status DeleteFile(const std::string& path) { return platform::RemoveFile(path); }

void WriteFile(Printer& out, std::string_view content, const std::string& path,
               FileEncoding encoding) {
  auto opened = platform::OpenFile(path, "wb");
  if (!opened) {
    out.Println("Open file error: ", opened.message(), "  path:", path);
    return;
  }
  FilePtr file(*opened);
  // The file is already open and emptied at this point, so text that cannot be converted leaves it
  // empty.
  Result<std::string> converted =
      encoding == FileEncoding::kGbk ? platform::Utf8ToGbk(content) : Utf8ToUtf16LeWithBom(content);
  if (!converted) {
    out.Println(encoding == FileEncoding::kGbk ? "Utf8ToGbk error:" : "Utf8ToUtf16 error:",
                converted.error());
    return;
  }
  // setvbuf must come before any other operation on the stream, hence its place ahead of the
  // write.
  std::setvbuf(file.get(), nullptr, _IOFBF, 4096);
  const std::string& bytes = *converted;
  if (std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) {
    out.Println("write " + path + " error:", StreamError("write", path));
    return;
  }
  // Small content may still sit in the 4096-byte buffer after fwrite succeeds, so this flush is
  // where its write error becomes visible.
  if (std::fflush(file.get()) != 0) {
    out.Println("Flush " + path + " error:", StreamError("flush", path));
  }
}

void NewFileWithContent(Printer& out, std::string_view content, const std::string& path,
                        FileEncoding encoding) {
  // A failed removal does not stop the write, and WriteFile empties whatever is still there.
  if (auto removed = DeleteFile(path); !removed) {
    out.Println("delete ", path, " file error:", removed.error());
  }
  WriteFile(out, content, path, encoding);
}

}  // namespace brim::installer
