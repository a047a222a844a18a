/*
 * Offers no built-in back end: the name is absent and both factory functions return nullptr.
 */
#include "os/builtin_downloader.h"

namespace kest {

OptString builtin_downloader_name() { return std::nullopt; }

std::shared_ptr<DownloaderData> make_builtin_downloader_data() { return nullptr; }

std::shared_ptr<Downloader> make_builtin_downloader(const std::shared_ptr<DownloaderData>&) { return nullptr; }

}  // namespace kest
