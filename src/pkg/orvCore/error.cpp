/*
 * Turns errno values into message text and into Error values, marking those that mean something is
 * absent or not permitted as unavailable.
 */
#include "pkg/orvCore/error.h"

#include <cerrno>
#include <cstring>

namespace orvcore {

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* s = strerror_r(err, buf, sizeof buf);
  std::string t(s ? s : "unknown error");
  // Lowers a single leading capital ("No such" becomes "no such") but leaves a word that opens
  // with two capitals alone.
  if (!t.empty() && t[0] >= 'A' && t[0] <= 'Z' && !(t.size() > 1 && t[1] >= 'A' && t[1] <= 'Z'))
    t[0] = static_cast<char>(t[0] - 'A' + 'a');
  return t;
}

Error OsError(std::string_view op, std::string_view path, int err) {
  std::string m(op);
  m += ' ';
  m += path;
  m += ": ";
  m += ErrnoText(err);
  switch (err) {
    case ENOENT: case ENOTDIR: case EACCES: case EPERM: case ENODEV: case ENXIO:
      return Error::Unavailable(std::move(m));
    default:
      return Error(std::move(m));
  }
}

}  // namespace orvcore
