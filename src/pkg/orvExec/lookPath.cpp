// Finding a program on PATH (LookPath in orvExec.h).
#include "pkg/orvExec/orvExec.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

namespace orvexec {

namespace {

bool isExecutable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  // Directories usually carry execute permission too, so access alone would accept one; stat
  // follows symbolic links, so a link to a regular file passes.
  if (!S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

std::string quoteForMessage(std::string_view s) {
  std::string q = "\"";
  q += s;
  q += '"';
  return q;
}

}  // namespace

orvcore::Result<std::string> LookPath(std::string_view file) {
  std::string name(file);
  if (name.empty()) return {"", orvcore::Error("exec: \"\": executable file not found in $PATH")};
  if (name.find('/') != std::string::npos) {
    if (isExecutable(name)) return {name, {}};
    int e = errno;
    return {"", orvcore::Error("exec: " + quoteForMessage(name) + ": " +
                           (e ? orvcore::ErrnoText(e) : std::string("not an executable file")))};
  }
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "";
  size_t pos = 0;
  // The bound is inclusive so that an empty entry at the end is still tried: for "/bin:" the
  // second pass starts at 5, the size, and yields an empty dir. An unset or empty PATH likewise
  // gives one pass, over the current directory.
  while (pos <= path.size()) {
    size_t colon = path.find(':', pos);
    if (colon == std::string_view::npos) colon = path.size();
    std::string_view dir = path.substr(pos, colon - pos);
    if (dir.empty()) dir = ".";
    std::string cand;
    cand.reserve(dir.size() + 1 + name.size());
    cand.append(dir).append(1, '/').append(name);
    if (isExecutable(cand)) return {cand, {}};
    // After the last entry colon equals the size, so pos becomes size + 1 and the loop ends.
    pos = colon + 1;
  }
  return {"", orvcore::Error("exec: " + quoteForMessage(name) + ": executable file not found in $PATH")};
}

}  // namespace orvexec
