// The port file: the bound port written where a script waits for it, safely
// in a folder that others can write to. The number goes to a fresh file
// beside PATH (created with O_EXCL | O_NOFOLLOW, mode 0600, under a name
// nobody can guess), which is then renamed to PATH: a reader sees the whole
// number or nothing, and a symbolic link planted at PATH or beside it is
// replaced, never followed.
//
// Errors (service/result.h): WritePortFile and RemovePortFile fail with the
// errno of the system call that failed as code (0 when none did) and a
// message naming the file.
//
//   Result<void> written = WritePortFile("/run/sonavel/port", 8741);  // the file holds "8741\n"
#pragma once

#include <string>

#include "service/result.h"

namespace sonavel::service {

// Fails when the file cannot be written; then nothing is left behind (or the
// message says what is).
Result<void> WritePortFile(const std::string& path, int port);

// Removes the port file (PATH itself, never what a link there points to).
// An empty PATH and a file that is gone already are no failure.
Result<void> RemovePortFile(const std::string& path);

}  // namespace sonavel::service
