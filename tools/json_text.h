// JSON output of the tool.
#ifndef IPCBLOCKS_TOOLS_JSON_TEXT_H_
#define IPCBLOCKS_TOOLS_JSON_TEXT_H_

#include <nlohmann/json.hpp>
#include <string>

namespace ipcb {
namespace tool {

// Object names are arbitrary bytes and need not be UTF-8, which JSON text must be: a byte that
// is not valid UTF-8 is written as U+FFFD instead of failing the whole listing.
inline std::string JsonText(nlohmann::json const& j) {
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tool
}  // namespace ipcb

#endif  // IPCBLOCKS_TOOLS_JSON_TEXT_H_
