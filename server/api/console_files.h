// The moderators' console (server/api/console/): static pages built into the
// binary (console_files.cc is generated from the folder at build time), so a
// server needs nothing beside it to serve them and nothing is fetched from
// elsewhere.
#ifndef NATTER_SERVER_API_CONSOLE_FILES_H_
#define NATTER_SERVER_API_CONSOLE_FILES_H_

#include <stddef.h>

#include <string>

namespace natter {
namespace server {

struct ConsoleFile {
  const char* name;  // relative to /console/
  const char* data;
  size_t size;
  const char* type;  // Content-Type
};

// The file at name, or null.
const ConsoleFile* FindConsoleFile(const std::string& name);

}  // namespace server
}  // namespace natter

#endif  // NATTER_SERVER_API_CONSOLE_FILES_H_
