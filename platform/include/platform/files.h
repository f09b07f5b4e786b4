// Files only their owner may read: folders and files created here are owner-only from the
// start (mode 0700/0600 on POSIX; on Windows a protected DACL granting SYSTEM, Administrators and
// the owner full control), so no other local user ever sees what is written to them.
#pragma once

#include <cstdio>
#include <string>

#include "platform/result.h"

namespace brim::platform {

// Creates `path` and its missing parents, each owner-only. An existing folder is left as it is.
Status CreatePrivateDirectories(const std::string& path);

enum class PrivateOpen {
  kAppend,     // create when missing, write at the end
  kTruncate,   // create when missing, empty it otherwise
  kCreateNew,  // remove whatever is at the path (a link itself, never its target), then create;
               // fails if something appears there in between
};

// Opens `path` for binary writing; a file it creates is owner-only. An existing file keeps its
// permissions. On POSIX a symbolic link at the path is refused in every mode, never followed.
// The caller closes the stream with fclose.
Result<std::FILE*> OpenPrivateFile(const std::string& path, PrivateOpen mode);

// Plain file operations with UTF-8 paths; errors carry the system's text and the path.
// fopen with `mode` ("rb", "w+b", ...); the caller closes the stream with fclose.
Result<std::FILE*> OpenFile(const std::string& path, const char* mode);
// Opens `path` for binary reading only when it is a regular file (a link to one is followed).
// A FIFO, device, socket or folder is refused without waiting on it: opening never blocks, and
// on POSIX a read that would block fails instead. The caller closes the stream with fclose.
Result<std::FILE*> OpenRegularFile(const std::string& path);
Status RemoveFile(const std::string& path);
// Whether something is at `path`: false only when the system says it does not exist.
Result<bool> PathExists(const std::string& path);
// Flushes the stream and forces the file's data to disk.
Status SyncFile(std::FILE* file);

}  // namespace brim::platform
