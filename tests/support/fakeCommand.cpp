/*
 * Writes small shell scripts that stand in for external tools and changes PATH for the life of a
 * guard.
 */
#include "support/fakeCommand.h"

#include <cstdlib>

#include "support/testProcess.h"

namespace testsupport {

std::string WriteTool(const std::string& dir, const std::string& name, const std::string& body) {
  std::string p = dir + "/" + name;
  WriteFile(p, "#!/bin/sh\n" + body, 0755);
  return p;
}

PathGuard::PathGuard(const std::string& dir, bool replace) {
  const char* o = std::getenv("PATH");
  had_ = o != nullptr;
  // Copied, because the setenv below may invalidate the pointer from getenv.
  if (o) old_ = o;
  std::string v = dir;
  if (!replace && had_) v += ":" + old_;
  ::setenv("PATH", v.c_str(), 1);
}

PathGuard::~PathGuard() {
  if (had_)
    ::setenv("PATH", old_.c_str(), 1);
  else
    ::unsetenv("PATH");
}

}  // namespace testsupport
