// The download back end a platform has built in, used where neither axel
// nor aria2c can be found: on Windows one over the system's WinHTTP, so a
// Windows computer downloads without tools of its own; on Linux none (axel
// and aria2c come from the distribution). Its downloaders raise the same
// events as the external ones (started, progress with rate, size, stop,
// finished or failed) and resume a partial file by a Range request where
// the server allows it. Thread rules as for every Downloader.
#pragma once

#include <memory>

#include "os/downloader.h"

namespace kest {

// The back end's name as the "downloaders" and "default-downloader"
// settings write it ("winhttp"); absent where the platform has none.
OptString builtin_downloader_name();

// A data item for the built-in back end; nullptr where there is none.
std::shared_ptr<DownloaderData> make_builtin_downloader_data();

// The downloader for a data item made by make_builtin_downloader_data;
// nullptr for any other item.
std::shared_ptr<Downloader> make_builtin_downloader(const std::shared_ptr<DownloaderData>& data);

}  // namespace kest
