#include "os/release_fetch.h"

namespace kest {

// Windows fetches its release files with its usual back end.
ReleaseFetchResult fetch_release_file(const std::string&, const std::string&, const std::string&, const std::string&,
                                      const std::atomic<bool>&, std::chrono::seconds, std::size_t) {
  return {};
}

}  // namespace kest
