// Formats a platform decompresses in the program itself, without an
// external program: on Windows ".gz" through zlib and ".xz" through
// liblzma, since a Windows computer has neither gzip nor xz; on Linux none
// (the programs are always there). Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace kest {

// True when the platform decompresses files with this extension (".gz",
// ".xz") itself.
bool has_builtin_decompressor(std::string_view extension);

// Decompresses `source` into `destination` (created or replaced), for an
// extension the platform handles itself. False with a message in *error.
bool decompress_builtin(std::string_view extension, const std::string& source, const std::string& destination,
                        std::string* error);

}  // namespace kest
