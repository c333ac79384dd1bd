// The port file: the bound port written where a script waits for it, safely
// in a folder that others can write to. The number goes to a fresh file
// beside PATH (created with O_EXCL | O_NOFOLLOW, mode 0600, under a name
// nobody can guess), which is then renamed to PATH: a reader sees the whole
// number or nothing, and a symbolic link planted at PATH or beside it is
// replaced, never followed.
//
//   std::string error;
//   WritePortFile("/run/sonavel/port", 8741, &error);  // the file holds "8741\n"
#pragma once

#include <string>

namespace sonavel::service {

// False, with a message in *error, when the file cannot be written; then
// nothing is left behind.
bool WritePortFile(const std::string& path, int port, std::string* error);

// Removes the port file (PATH itself, never what a link there points to).
void RemovePortFile(const std::string& path);

}  // namespace sonavel::service
